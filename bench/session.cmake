# Host exchange session: a plain call's input and output copies beside memcpy of the same bytes,
# the round trip of one call phase on the simulated device, and the soak's iteration beside the
# plain call.
add_executable(zel_session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
target_link_libraries(zel_session_bench PRIVATE zel_driver benchmark::benchmark Threads::Threads)
if(TARGET zel_sim)
  # The interposer must stay a direct dependency although the benchmark names none of its symbols.
  target_link_libraries(zel_session_bench PRIVATE zel_testing -Wl,--no-as-needed zel_sim
                                                  -Wl,--as-needed)
  target_compile_definitions(zel_session_bench PRIVATE ZEL_SESSION_BENCH_SIM=1)
  # The soak loop of hardware_smoke, beside the plain call.
  set(smoke_dir ${PROJECT_SOURCE_DIR}/tools/hardware_smoke)
  target_sources(zel_session_bench PRIVATE ${smoke_dir}/checks/soak_loop.cpp ${smoke_dir}/checks/latency_histogram.cpp
                                           ${smoke_dir}/checks/output_comparison.cpp ${smoke_dir}/harness/clocks.cpp)
  target_include_directories(zel_session_bench PRIVATE ${smoke_dir})
  target_link_libraries(zel_session_bench PRIVATE fmt::fmt)
endif()
zel_warnings(zel_session_bench)
