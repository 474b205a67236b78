# The network side of the update engine: HTTP client, manifest, update source policy, download.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

add_library(update_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature.cpp)
target_link_libraries(update_net PUBLIC base PRIVATE CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json)

if(ORVN_BUILD_TESTS)
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  orvn_test(NAME update_net_test LABELS unit TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/source_test.cpp ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/signature_test.cpp
    LIBS update_net PkgConfig::HTTPLIB OpenSSL::Crypto)
endif()
