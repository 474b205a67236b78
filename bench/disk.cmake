# Extraction of a large game archive, next to bsdtar and unzip on the same archive.
add_executable(extract_bench ${CMAKE_CURRENT_LIST_DIR}/extract_bench.cpp)
target_link_libraries(extract_bench PRIVATE update_disk base fmt::fmt)
