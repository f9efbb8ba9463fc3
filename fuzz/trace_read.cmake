# Any bytes as a trace file, through read_trace. The trace module's sources (with the generated
# schema code) are compiled into the target so that they carry the fuzzer's coverage and the
# sanitizers; Cap'n Proto and zstd are the system's.
#   trace_read_fuzz -max_total_time=60 -max_len=65536 <scratch corpus dir>
get_target_property(zel_trace_fuzz_sources zel_trace SOURCES)
list(TRANSFORM zel_trace_fuzz_sources REPLACE "^src/" "${PROJECT_SOURCE_DIR}/lib/trace/src/")
zel_add_fuzz_target(trace_read_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_read_fuzz.cpp ${zel_trace_fuzz_sources}
  INCLUDES ${PROJECT_SOURCE_DIR}/lib/trace/include ${PROJECT_BINARY_DIR}/lib/trace/generated
  LIBS fmt::fmt CapnProto::capnp zstd::libzstd_shared
  OPTIONS ${ZEL_CAPNP_CLANG_COMPAT})
add_dependencies(trace_read_fuzz zel_trace)  # the generated schema code
