# The protocol checks over the host's accesses to the config space.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/access_checks.h
  ${CMAKE_CURRENT_LIST_DIR}/access_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autoloader_stream.h
  ${CMAKE_CURRENT_LIST_DIR}/autoloader_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configuration_replay.h
  ${CMAKE_CURRENT_LIST_DIR}/configuration_replay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_state.h)
