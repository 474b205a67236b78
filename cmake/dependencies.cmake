# Every external package the build uses, found once, each under one imported target name:
#   Threads::Threads fmt::fmt nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto
#   ZLIB::ZLIB X11::X11 PkgConfig::LIBZIP PkgConfig::LIBDEFLATE PkgConfig::HTTPLIB PkgConfig::MHD
#   PkgConfig::GTK
#   GTest::gtest GTest::gmock GTest::gtest_main (with the tests)
# Modules link these names and never look a package up themselves.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(X11 REQUIRED)
# Debian's libzip CMake package names tools that only libzip-tools installs; pkg-config
# describes the library alone.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Whole-buffer inflation and checksums for small entries; zlib streams the large ones.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# The tests' loopback servers.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The publisher's server.
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

if(ORVN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
