# What leaves the process: the report, the live record and the control API.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_record.h
  ${CMAKE_CURRENT_LIST_DIR}/live_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control.cpp)
