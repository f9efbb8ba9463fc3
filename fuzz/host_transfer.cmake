# Hostile host exchange slices through the transfer functions: every slice, page range and batch
# end comes from the fuzzer's bytes, as from a host exchange that skipped validation.
add_executable(host_transfer_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/host_transfer_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/lib/driver/src/transfer.cpp
  ${PROJECT_SOURCE_DIR}/lib/driver/src/error.cpp
  ${PROJECT_SOURCE_DIR}/lib/package/src/error.cpp)
target_include_directories(host_transfer_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/lib/driver/include
                                                      ${PROJECT_SOURCE_DIR}/lib/package/include)
target_compile_options(host_transfer_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                                                  -fno-sanitize-recover=undefined)
target_link_options(host_transfer_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(host_transfer_fuzz PRIVATE zel_diag fmt::fmt)
zel_warnings(host_transfer_fuzz)
