# Configuration BAR access on the simulated device: what one observed (faulting, emulated) load and
# store costs, beside a read that passes while the device is stalled and a plain memory load.
if(TARGET zel_sim)
  add_executable(zel_bar_access_bench ${CMAKE_CURRENT_LIST_DIR}/bar_access_bench.cpp)
  target_link_libraries(zel_bar_access_bench PRIVATE benchmark::benchmark Threads::Threads -Wl,--no-as-needed
                                                     zel_sim -Wl,--as-needed)
  zel_warnings(zel_bar_access_bench)
endif()
