# The demo builders describe exchange applications by their device program.
target_link_libraries(zel_testing PUBLIC zel_device_program)
