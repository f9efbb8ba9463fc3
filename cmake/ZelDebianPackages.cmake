# The Debian packages, made by `cpack -G DEB` in the build tree from the install components:
#   zel-host-stack      (component runtime): the tools, their manual pages, the shared libraries,
#                       the simulated device and the documentation
#   zel-host-stack-dev  (component dev): headers, SONAME-less links, the ZelHost CMake package and
#                       the pkg-config files
# Included from packaging/, whose debian/ folder holds the changelog, copyright and triggers.

set(zel_debian_dir ${CMAKE_CURRENT_SOURCE_DIR}/debian)

# The changelog's latest entry names the package version: the project version and a Debian
# revision. A new project version needs a new entry.
file(STRINGS ${zel_debian_dir}/changelog zel_changelog_head LIMIT_COUNT 1)
if(NOT zel_changelog_head MATCHES "^${ZEL_PACKAGE_NAME} \\(([0-9.]+)-([0-9]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: cannot read the version of its latest entry")
endif()
if(NOT CMAKE_MATCH_1 VERSION_EQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog: the latest entry is for ${CMAKE_MATCH_1}, the "
                      "project is ${PROJECT_VERSION}: add an entry for this version")
endif()
set(ZEL_DEBIAN_REVISION ${CMAKE_MATCH_2})

set(ZEL_PACKAGE_MAINTAINER "ZEL host stack developers <zel-host-stack@example.com>"
    CACHE STRING "Maintainer field of the Debian packages")

# Each package carries its copyright and its changelog in /usr/share/doc/PACKAGE; they belong to
# the Debian packages only (EXCLUDE_FROM_ALL keeps them out of a plain `cmake --install`).
set(zel_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${zel_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${zel_debian_dir}/changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian
  COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${zel_debian_dir}/changelog
  COMMENT "Debian changelog"
  VERBATIM)
add_custom_target(zel_debian_changelog ALL DEPENDS ${zel_changelog_gz})
install(FILES ${zel_changelog_gz} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZEL_PACKAGE_NAME}
        COMPONENT runtime EXCLUDE_FROM_ALL)
install(FILES ${zel_changelog_gz} ${zel_debian_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZEL_PACKAGE_NAME}-dev
        COMPONENT dev EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "ZEL host stack developers")
set(CPACK_PACKAGE_CONTACT "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZEL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Runtime dependencies come from the shipped binaries (dpkg-shlibdeps); the libraries get a shlibs
# file so that packages built on them depend on this one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZEL_PACKAGE_NAME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "smoke checks and host libraries for ZEL accelerators
hardware_smoke checks that a ZEL accelerator attached to the host works end
to end: device bring-up, and an application package loaded and run through a
host call. zel-package inspects, verifies and builds application packages;
zel-sim runs any program against a simulated ZEL device. The package also
holds the shared libraries these tools are built on.")
# The ldconfig trigger: the package ships shared libraries in the public library directory.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${zel_debian_dir}/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZEL_PACKAGE_NAME}-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers include fmt's and Cap'n Proto's; the CMake package finds both.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${ZEL_PACKAGE_NAME} (= ${PROJECT_VERSION}-${ZEL_DEBIAN_REVISION}), libfmt-dev, libcapnp-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files for the ZEL host stack libraries
Headers, the ZelHost CMake package (find_package(ZelHost) gives zel::package,
zel::driver and zel::runtime) and pkg-config files (zel-package, zel-driver,
zel-runtime, zel-diag) for programs built on the ZEL host stack's libraries.")

include(CPack)
