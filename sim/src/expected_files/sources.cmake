# The files the device is expected to run with: bootloader ELF file and configuration image.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/expected_files.h
  ${CMAKE_CURRENT_LIST_DIR}/expected_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootloader_elf.h
  ${CMAKE_CURRENT_LIST_DIR}/bootloader_elf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configuration_image.h
  ${CMAKE_CURRENT_LIST_DIR}/configuration_image.cpp)
