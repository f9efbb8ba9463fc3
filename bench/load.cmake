# Application load: assembling one batch of 64 full-size tiles into the transport beside a plain
# memcpy of the same framed bytes, and a whole 2,048-tile load on the simulated device.
add_executable(zel_load_bench ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_link_libraries(zel_load_bench PRIVATE zel_driver zel_testing benchmark::benchmark Threads::Threads)
if(TARGET zel_sim)
  # The interposer must stay a direct dependency although the benchmark names none of its symbols.
  target_link_libraries(zel_load_bench PRIVATE -Wl,--no-as-needed zel_sim -Wl,--as-needed)
  target_compile_definitions(zel_load_bench PRIVATE ZEL_LOAD_BENCH_SIM=1)
endif()
zel_warnings(zel_load_bench)
