# Any bytes as tile memory holding a device program, through the decoder the simulated
# application uses. The format's sources are compiled into the target for coverage.
zel_add_fuzz_target(device_program_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_program_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/sim/program/src/encoding.cpp
          ${PROJECT_SOURCE_DIR}/sim/program/src/compute.cpp
          ${PROJECT_SOURCE_DIR}/lib/support/src/counted.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/sim/program/include ${PROJECT_SOURCE_DIR}/lib/support/include
  LIBS fmt::fmt)
