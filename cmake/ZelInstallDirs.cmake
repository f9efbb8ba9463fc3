# Where an install puts things, relative to its prefix. The same layout serves `cmake --install`
# into any prefix and the Debian packages (prefix /usr).

# The distribution's multiarch library directory (lib/x86_64-linux-gnu) whatever the prefix, so that
# the libraries of an install into /usr or /usr/local are found by the dynamic loader without any
# RPATH. GNUInstallDirs picks it only for the prefix /usr.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
# Documentation goes where the Debian package keeps its copyright file.
set(ZEL_PACKAGE_NAME zel-host-stack)
# The prefix of the Debian packages: what the fleet examples name (/usr/bin/hardware_smoke).
set(ZEL_PACKAGE_PREFIX /usr)
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/${ZEL_PACKAGE_NAME}" CACHE PATH "Documentation root (DOCDIR)")
endif()
include(GNUInstallDirs)

# The SONAME of every library carries the version; before 1.0 a minor release may change the
# interface, so it carries the minor number too.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ZEL_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
else()
  set(ZEL_SOVERSION "${PROJECT_VERSION_MAJOR}")
endif()

# The simulated device is a module that `zel-sim run` preloads (LD_PRELOAD) under a program; no
# consumer links it and it has no interface to version, so it is named as a module (no lib prefix,
# no versioned SONAME) and lives in a private directory, found by the launcher relative to its own
# executable. The build tree mirrors that place, so one relative path serves the build tree and
# every install.
set(ZEL_SIM_MODULE_NAME zel-sim-device)
set(ZEL_SIM_MODULE_FILE "${ZEL_SIM_MODULE_NAME}${CMAKE_SHARED_LIBRARY_SUFFIX}")
set(ZEL_SIM_LIBRARY_DIR "${CMAKE_INSTALL_LIBDIR}/zel-sim")
file(RELATIVE_PATH ZEL_SIM_LIBRARY_FROM_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBDIR}/zel-sim/${ZEL_SIM_MODULE_FILE}")
# The demo set's writer, which `zel-sim demo` runs, lives beside the module: it needs the package
# libraries, and the launcher itself stays free of them.
set(ZEL_SIM_DEMO_WRITER_FILE zel-sim-demo)
file(RELATIVE_PATH ZEL_SIM_DEMO_WRITER_FROM_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBDIR}/zel-sim/${ZEL_SIM_DEMO_WRITER_FILE}")

# The CMake package configuration and pkg-config files.
set(ZEL_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZelHost")
set(ZEL_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
