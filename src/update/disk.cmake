# The disk side of the update engine: ZIP extraction, installation layout and swap.
if(NOT TARGET PkgConfig::ORVN_LIBZIP)
  pkg_check_modules(ORVN_LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()
# Whole-buffer inflation and checksums for small entries; zlib streams the large ones.
pkg_check_modules(ORVN_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(ZLIB REQUIRED)

add_library(update_disk STATIC ${CMAKE_CURRENT_LIST_DIR}/archive.cpp ${CMAKE_CURRENT_LIST_DIR}/install.cpp)
target_link_libraries(update_disk PUBLIC base PRIVATE PkgConfig::ORVN_LIBZIP PkgConfig::ORVN_LIBDEFLATE ZLIB::ZLIB fmt::fmt
                                                    Threads::Threads)

orvn_test(NAME update_disk_test LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp
  LIBS update_disk PkgConfig::ORVN_LIBZIP)
