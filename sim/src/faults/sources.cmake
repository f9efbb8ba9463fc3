# The faults a fault plan injects.
# fault_plan.cpp is built on its own as zel_sim_faults (sim/CMakeLists.txt), for the launcher too.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/busy_before_sentinel.h
  ${CMAKE_CURRENT_LIST_DIR}/busy_before_sentinel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hsp_stuck.h
  ${CMAKE_CURRENT_LIST_DIR}/hsp_stuck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_faults.h
  ${CMAKE_CURRENT_LIST_DIR}/request_faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_state.h)
