# Hostile host exchange slices through the transfer functions (and the call plans behind the
# whole-call copies): every slice, page range and batch end comes from the fuzzer's bytes, as from
# a host exchange that skipped validation.
zel_add_fuzz_target(host_transfer_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_transfer_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/lib/driver/src/transfer.cpp
          ${PROJECT_SOURCE_DIR}/lib/driver/src/call_plan.cpp
          ${PROJECT_SOURCE_DIR}/lib/driver/src/error.cpp
          ${PROJECT_SOURCE_DIR}/lib/package/src/error.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/lib/driver/include ${PROJECT_SOURCE_DIR}/lib/package/include
  LIBS zel_diag fmt::fmt)
