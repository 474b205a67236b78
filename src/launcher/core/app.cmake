# Settings files, paths and the launcher's state holder.
find_package(nlohmann_json REQUIRED)

add_library(launcher_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp)
target_include_directories(launcher_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(launcher_core PUBLIC base update_disk launcher_options PRIVATE nlohmann_json::nlohmann_json fmt::fmt)

orvn_test(NAME launcher_config_test LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
  LIBS launcher_core)
