# Any bytes as tile memory holding a device program, through the decoder the simulated
# application uses. The format's sources are compiled into the target for coverage.
add_executable(device_program_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/device_program_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sim/program/src/encoding.cpp
  ${PROJECT_SOURCE_DIR}/sim/program/src/compute.cpp)
target_include_directories(device_program_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/sim/program/include)
target_compile_options(device_program_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                                                   -fno-sanitize-recover=undefined)
target_link_options(device_program_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(device_program_fuzz PRIVATE fmt::fmt)
zel_warnings(device_program_fuzz)
