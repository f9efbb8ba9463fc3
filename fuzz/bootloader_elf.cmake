# Any bytes as a secondary bootloader ELF file, through the image extraction that Loader::create
# uses. The extraction source is compiled into the target itself so that it carries the fuzzer's
# coverage and the sanitizers; libelf is the system's. Of the package module only its error type
# is needed (DriverError carries it), so the reader and its Cap'n Proto code stay out.
zel_add_fuzz_target(bootloader_elf_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bootloader_elf_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/lib/driver/src/bootloader_image.cpp
          ${PROJECT_SOURCE_DIR}/lib/driver/src/error.cpp
          ${PROJECT_SOURCE_DIR}/lib/package/src/error.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/lib/driver/include ${PROJECT_SOURCE_DIR}/lib/package/include
  LIBS zel_diag PkgConfig::LIBELF fmt::fmt)
