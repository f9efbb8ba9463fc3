# The device model: ICU, autoloader, secondary bootloader, application, tile memory, pace.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/application.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autoloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_model.h
  ${CMAKE_CURRENT_LIST_DIR}/device_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_model_control.h
  ${CMAKE_CURRENT_LIST_DIR}/device_pace.h
  ${CMAKE_CURRENT_LIST_DIR}/device_pace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hsp_acknowledge.h
  ${CMAKE_CURRENT_LIST_DIR}/icu.h
  ${CMAKE_CURRENT_LIST_DIR}/icu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tile_memory.h
  ${CMAKE_CURRENT_LIST_DIR}/tile_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_state.h
  ${CMAKE_CURRENT_LIST_DIR}/device_thread.h)
