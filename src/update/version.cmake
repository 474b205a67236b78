add_library(update_version STATIC ${CMAKE_CURRENT_LIST_DIR}/version.cpp)
target_link_libraries(update_version PUBLIC base)

orvn_test(NAME version_test LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp LIBS update_version)
