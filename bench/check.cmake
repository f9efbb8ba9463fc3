# The whole packaged host call check on a full-size package under the simulated device, step by
# step, beside the owned-copy limit of the package's bytes. A program, run by hand.
if(TARGET zel_sim AND TARGET zel_runtime)
  add_executable(zel_packaged_check_bench ${CMAKE_CURRENT_LIST_DIR}/packaged_check_bench.cpp)
  target_link_libraries(zel_packaged_check_bench PRIVATE zel_runtime zel_driver zel_testing Threads::Threads
                                                         -Wl,--no-as-needed zel_sim -Wl,--as-needed)
  zel_warnings(zel_packaged_check_bench)
endif()
