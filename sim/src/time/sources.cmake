# Time as the host sees it: the virtual clock and the host's signals.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/virtual_time.h
  ${CMAKE_CURRENT_LIST_DIR}/virtual_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_signals.h
  ${CMAKE_CURRENT_LIST_DIR}/host_signals.cpp)
