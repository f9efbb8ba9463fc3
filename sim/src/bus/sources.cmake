# The bus: how a host access to the config space is trapped, decoded, performed and recorded.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bar_access.h
  ${CMAKE_CURRENT_LIST_DIR}/bar_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x86_move.h
  ${CMAKE_CURRENT_LIST_DIR}/x86_move.cpp
  ${CMAKE_CURRENT_LIST_DIR}/register_bus.h
  ${CMAKE_CURRENT_LIST_DIR}/register_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_space.h
  ${CMAKE_CURRENT_LIST_DIR}/config_space.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_state.h)
