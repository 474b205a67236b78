# Settings files, paths and the launcher's state holder.
find_package(nlohmann_json REQUIRED)

# The publisher keys in their own object, so that a test build can link other ones.
configure_file(${CMAKE_CURRENT_LIST_DIR}/release_keys.cpp.in ${CMAKE_BINARY_DIR}/generated/release_keys.cpp @ONLY)

add_library(launcher_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_flow.cpp
  ${CMAKE_BINARY_DIR}/generated/release_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_game.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_self_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bundle_check.cpp)
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  target_sources(launcher_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bundle_check_darwin.cpp)
else()
  target_sources(launcher_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bundle_check_linux.cpp)
endif()
target_include_directories(launcher_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(launcher_core PUBLIC base update launcher_options PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(launcher_core PRIVATE process)

orvn_test(NAME launcher_config_test LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
  LIBS launcher_core)

orvn_test(NAME launcher_app_test LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/task_group_test.cpp
  LIBS launcher_core nlohmann_json::nlohmann_json)

# The actions against a loopback update server with real archives and a fake game.
find_package(OpenSSL REQUIRED)
pkg_check_modules(ORVN_ACTIONS_LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
orvn_test(NAME launcher_actions_test LABELS integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_actions_test.cpp
  LIBS launcher_core publish_core OpenSSL::Crypto PkgConfig::ORVN_ACTIONS_LIBZIP PkgConfig::HTTPLIB)
if(TARGET launcher_actions_test)
  target_compile_definitions(launcher_actions_test PRIVATE ORVN_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
endif()

if(ORVN_FUZZ)
  # Run with e.g. `build/fuzz/src/launcher/core/settings_fuzzer -max_total_time=60`.
  add_executable(settings_fuzzer ${CMAKE_CURRENT_LIST_DIR}/settings_fuzzer.cpp)
  target_compile_options(settings_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(settings_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(settings_fuzzer PRIVATE launcher_core)
endif()

orvn_test(NAME launcher_self_update_test LABELS integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_self_update_test.cpp
  LIBS launcher_core updater_core OpenSSL::Crypto PkgConfig::ORVN_ACTIONS_LIBZIP PkgConfig::HTTPLIB)
if(TARGET launcher_self_update_test)
  target_compile_definitions(launcher_self_update_test PRIVATE
    ORVN_UPDATER_PATH="$<TARGET_FILE:orvn-updater>"
    SELF_UPDATE_DRIVER="$<TARGET_FILE:self_update_driver>"
    ORVN_BUNDLE_ZIP="${CMAKE_BINARY_DIR}/orvn-launcher-app.zip")
  add_dependencies(launcher_self_update_test orvn-updater self_update_driver bundle)
endif()
