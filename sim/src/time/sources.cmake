# Time as the host sees it: the virtual clock, the process's time for the report, and the host's signals.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/virtual_time.h
  ${CMAKE_CURRENT_LIST_DIR}/virtual_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_clock.h
  ${CMAKE_CURRENT_LIST_DIR}/process_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_signals.h
  ${CMAKE_CURRENT_LIST_DIR}/host_signals.cpp)
