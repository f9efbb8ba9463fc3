# Build conventions shared by every target of the project.

set(ZEL_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
set(ZEL_TEST_WARNINGS -Wall -Wextra -Wpedantic)
if(ZEL_WARNINGS_AS_ERRORS)
  list(APPEND ZEL_WARNINGS -Werror)
  list(APPEND ZEL_TEST_WARNINGS -Werror)
endif()

# The distribution's hardening (what dpkg-buildflags gives a Debian package): stack protector,
# format-string checks, full RELRO with immediate binding, position-independent executables, and
# the fortified C library functions. Fortification needs an optimising build (glibc refuses it at
# -O0, an error under -Werror) and is left to the sanitizers where they run: they check the same
# accesses more thoroughly and intercept the plain functions, not the fortified ones.
option(ZEL_HARDENING "Build with the distribution's hardening flags" ON)
if(ZEL_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  include(CheckPIESupported)
  check_pie_supported()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" zel_build_type)
  set(zel_optimisation "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${zel_build_type}}")
  if(NOT ZEL_SANITIZE AND NOT ZEL_FUZZ AND zel_optimisation MATCHES "(^| )-O([1-9sgz]|fast)?( |$)")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endif()

if(ZEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC's flow analysis sees through the sanitizers' instrumentation poorly and reports
  # maybe-uninitialized on std::variant members that are always set; the normal build keeps the
  # warning, so nothing real goes unseen.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# zel_library(NAME [SHARED]) — a library of lib/NAME-style layout: public headers in include/,
# sources in src/. Sources are added by the caller with target_sources.
function(zel_warnings target)
  target_compile_options(${target} PRIVATE ${ZEL_WARNINGS})
endfunction()

# zel_add_test(NAME SOURCES src... [LIBS lib...] [SIM])
# One GoogleTest executable, registered with CTest. SIM links the simulated device under the
# executable: the interposer must be a direct DT_NEEDED entry, and Debian's toolchain links with
# --as-needed, which would drop it because the executable names none of the libc symbols it defines.
function(zel_add_test name)
  cmake_parse_arguments(ARG "SIM" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZEL_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(ARG_SIM)
    target_link_libraries(${name} PRIVATE "-Wl,--no-as-needed" zel_sim "-Wl,--as-needed")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ZEL_TEST_DATA=${PROJECT_SOURCE_DIR};ASAN_OPTIONS=verify_asan_link_order=0")
  zel_private_sim_locks(${name})
endfunction()

# Test costs: where a test takes seconds, its directory sets the test's COST to its usual seconds
# on a two-core machine. `ctest -j` starts tests in descending order of cost; a build tree without
# timing history (a fresh clone, CI) would otherwise run them in declaration order, and the long
# ones declared last (the fleet engines, the Debian packages) would finish alone after the rest.

# Every program on the simulated device locks its node, and the simulator keeps that lock in a
# file shared by everyone on the machine who names the same node: each test gets a directory of
# its own for it, so that tests run side by side (and other build trees' tests) never contend.
function(zel_private_sim_locks test)
  set(dir ${PROJECT_BINARY_DIR}/sim-locks/${test})
  file(MAKE_DIRECTORY ${dir})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ZEL_SIM_LOCK_DIR=${dir}")
endfunction()

# libstdc++ 12 hides std::expected unless __cpp_concepts announces P2493; clang 16 implements
# what <expected> needs (conditionally trivial special members) but still reports 201907.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

# Compiled paths (debug information, __FILE__ in failure messages) are relative to the source
# tree, so that an installed file refers to no folder of the machine it was built on.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE zel_binary_dir_in_source)
if(NOT zel_binary_dir_in_source)
  add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
