# What locking the device costs: Device::open and its release on the simulated device, the same
# system calls with and without the lock, the kernel's own flock on an ordinary file, and the demo
# device_initializes bring-up the lock is part of. A program, run by hand.
if(TARGET zel_sim AND TARGET zel_runtime)
  add_executable(zel_device_open_bench ${CMAKE_CURRENT_LIST_DIR}/device_open_bench.cpp)
  target_link_libraries(zel_device_open_bench PRIVATE zel_runtime zel_driver zel_testing benchmark::benchmark
                                                      Threads::Threads -Wl,--no-as-needed zel_sim -Wl,--as-needed)
  zel_warnings(zel_device_open_bench)
endif()
