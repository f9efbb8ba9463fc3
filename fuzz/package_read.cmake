# Any bytes as an application package, through Application::read and inspection. The package
# module's sources (with the generated schema code, and the UTF-8 check it stands on) are compiled
# into the target so that they carry the fuzzer's coverage and the sanitizers; Cap'n Proto, zstd and OpenSSL are the system's.
#
# Run for a bounded time, starting from the checked-in seeds:
#   package_read_fuzz -max_total_time=60 -max_len=65536 <scratch corpus dir> fuzz/corpus/package_read
# A crash input found this way belongs in lib/package/test/regressions/, which the test suite reads.
get_target_property(zel_package_fuzz_sources zel_package SOURCES)
list(TRANSFORM zel_package_fuzz_sources REPLACE "^src/" "${PROJECT_SOURCE_DIR}/lib/package/src/")
zel_add_fuzz_target(package_read_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_read_fuzz.cpp ${zel_package_fuzz_sources}
          ${PROJECT_SOURCE_DIR}/lib/support/src/utf8.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/lib/package/include ${PROJECT_BINARY_DIR}/lib/package/generated
           ${PROJECT_SOURCE_DIR}/lib/support/include
  LIBS zel_diag fmt::fmt CapnProto::capnp zstd::libzstd_shared OpenSSL::Crypto Threads::Threads
  OPTIONS ${ZEL_CAPNP_CLANG_COMPAT})
add_dependencies(package_read_fuzz zel_package)  # the generated schema code

# The seed generator: writes the builders' packages (valid and hand-broken) into a directory.
#   package_read_seeds fuzz/corpus/package_read
add_executable(package_read_seeds ${CMAKE_CURRENT_LIST_DIR}/package_read_fuzz.cpp)
target_compile_definitions(package_read_seeds PRIVATE ZEL_PACKAGE_READ_SEEDS)
target_link_libraries(package_read_seeds PRIVATE zel_testing zel_package)
