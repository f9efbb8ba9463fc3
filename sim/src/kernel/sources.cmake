# The fake kernel driver: node descriptors, BAR mappings and the request table.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/kernel.h
  ${CMAKE_CURRENT_LIST_DIR}/kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/requests.h
  ${CMAKE_CURRENT_LIST_DIR}/requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/syscall_result.h
  ${CMAKE_CURRENT_LIST_DIR}/kernel_state.h)
