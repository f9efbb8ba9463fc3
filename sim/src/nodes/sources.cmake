# The nodes a process serves: registry, names in the file system, flock, per-node state.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/node_registry.h
  ${CMAKE_CURRENT_LIST_DIR}/node_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_names.h
  ${CMAKE_CURRENT_LIST_DIR}/node_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_lock.h
  ${CMAKE_CURRENT_LIST_DIR}/node_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.h
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_setup.h
  ${CMAKE_CURRENT_LIST_DIR}/process_setup.cpp)
