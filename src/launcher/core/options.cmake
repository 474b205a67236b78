add_library(launcher_options STATIC ${CMAKE_CURRENT_LIST_DIR}/options.cpp)
target_include_directories(launcher_options PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(launcher_options PUBLIC base)

orvn_test(NAME options_test LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp LIBS launcher_options)
