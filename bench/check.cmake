# The whole packaged host call check on a full-size package under the simulated device, step by
# step, beside the owned-copy limit of the package's bytes. A program, run by hand.
if(TARGET zel_sim AND TARGET zel_runtime)
  add_executable(zel_packaged_check_bench ${CMAKE_CURRENT_LIST_DIR}/packaged_check_bench.cpp)
  target_link_libraries(zel_packaged_check_bench PRIVATE zel_runtime zel_driver zel_testing Threads::Threads
                                                         -Wl,--no-as-needed zel_sim -Wl,--as-needed)
  zel_warnings(zel_packaged_check_bench)
endif()

# hardware_smoke on four simulated devices beside one device, the full-size package read once.
if(TARGET zel_sim AND TARGET hardware_smoke)
  add_executable(zel_device_lanes_bench ${CMAKE_CURRENT_LIST_DIR}/device_lanes_bench.cpp)
  target_link_libraries(zel_device_lanes_bench PRIVATE zel_testing zel_package)
  target_compile_definitions(zel_device_lanes_bench PRIVATE HARDWARE_SMOKE_PATH="$<TARGET_FILE:hardware_smoke>"
                                                            ZEL_SIM_LIBRARY_PATH="$<TARGET_FILE:zel_sim>")
  add_dependencies(zel_device_lanes_bench hardware_smoke zel_sim)
  zel_warnings(zel_device_lanes_bench)
endif()
