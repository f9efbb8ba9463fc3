# Host exchange session: a plain call's input and output copies beside memcpy of the same bytes,
# and the round trip of one call phase on the simulated device.
add_executable(zel_session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
target_link_libraries(zel_session_bench PRIVATE zel_driver benchmark::benchmark Threads::Threads)
if(TARGET zel_sim)
  # The interposer must stay a direct dependency although the benchmark names none of its symbols.
  target_link_libraries(zel_session_bench PRIVATE zel_testing -Wl,--no-as-needed zel_sim
                                                  -Wl,--as-needed)
  target_compile_definitions(zel_session_bench PRIVATE ZEL_SESSION_BENCH_SIM=1)
endif()
zel_warnings(zel_session_bench)
