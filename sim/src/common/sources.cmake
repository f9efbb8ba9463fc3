# What every folder may use: the device's ABI, the C library's real calls, byte scans, user memory.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/real.h
  ${CMAKE_CURRENT_LIST_DIR}/byte_runs.h
  ${CMAKE_CURRENT_LIST_DIR}/device_abi.h
  ${CMAKE_CURRENT_LIST_DIR}/user_memory.h
  ${CMAKE_CURRENT_LIST_DIR}/user_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/requests.h)
