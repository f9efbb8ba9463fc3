# Package reading on generated packages: about 1 GiB of raw blobs, about 1 GiB decoded from zstd
# blobs, and a metadata-heavy application; each figure beside the limit it chases, measured in the
# same run over the same bytes. Not run by CI; run it by hand:
#   package_read_bench --benchmark_counters_tabular=true
add_executable(zel_package_read_bench ${CMAKE_CURRENT_LIST_DIR}/package_read_bench.cpp)
target_link_libraries(zel_package_read_bench PRIVATE zel_package zel_testing benchmark::benchmark
                                                     zstd::libzstd_shared OpenSSL::Crypto Threads::Threads)
zel_warnings(zel_package_read_bench)
# Package reading on real package shapes (2,048 tile blobs raw and zstd, 16 shared blobs, 32 large
# blobs), beside single-thread SHA-256 and the owned-copy limit. Run by hand:
#   zel_package_shapes_bench --benchmark_counters_tabular=true
add_executable(zel_package_shapes_bench ${CMAKE_CURRENT_LIST_DIR}/package_shapes_bench.cpp)
target_link_libraries(zel_package_shapes_bench PRIVATE zel_package zel_testing benchmark::benchmark
                                                       zstd::libzstd_shared CapnProto::capnp Threads::Threads)
zel_warnings(zel_package_shapes_bench)
# `zel-package build` on a full-size package (2,048 blob files, 1.31 GB) beside hashing and writing
# the same bytes, with the tool's peak memory. Run by hand:
#   zel_package_build_bench --benchmark_counters_tabular=true
add_executable(zel_package_build_bench ${CMAKE_CURRENT_LIST_DIR}/package_build_bench.cpp)
target_link_libraries(zel_package_build_bench PRIVATE zel_package benchmark::benchmark)
add_dependencies(zel_package_build_bench zel-package)
zel_warnings(zel_package_build_bench)
# The machine's ceilings under package reading: fresh-memory fill rate (4 KiB pages, huge pages,
# populated) and SHA-256, each on one thread and on two. Run by hand:
#   zel_package_memory_bench --benchmark_counters_tabular=true
add_executable(zel_package_memory_bench ${CMAKE_CURRENT_LIST_DIR}/package_memory_bench.cpp)
target_link_libraries(zel_package_memory_bench PRIVATE zel_package benchmark::benchmark Threads::Threads)
zel_warnings(zel_package_memory_bench)
