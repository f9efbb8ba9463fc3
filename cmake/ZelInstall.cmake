# Install rules shared by the shipped libraries: the shared object with its versioned SONAME, the
# public headers, the entry in the ZelHost CMake package and a pkg-config file.

# zel_install_library(TARGET EXPORT_NAME PKG_NAME DESCRIPTION REQUIRES [pkg ...])
# TARGET becomes zel::EXPORT_NAME for consumers of find_package(ZelHost) and PKG_NAME for
# pkg-config. REQUIRES names the pkg-config modules its public headers need.
function(zel_install_library target export_name pkg_name description)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "" "REQUIRES")
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${ZEL_SOVERSION}
    EXPORT_NAME ${export_name})
  # The public headers are C++23 (std::expected): consumers of the target compile as C++23 too.
  target_compile_features(${target} PUBLIC cxx_std_23)
  install(TARGETS ${target} EXPORT ZelHostTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

  # Relocatable: the prefix is found from the .pc file's own place.
  file(RELATIVE_PATH pc_prefix_from_pcfiledir "${CMAKE_INSTALL_PREFIX}/${ZEL_PKGCONFIG_DIR}"
       "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" pc_prefix_from_pcfiledir "${pc_prefix_from_pcfiledir}")
  get_target_property(library_name ${target} OUTPUT_NAME)
  if(NOT library_name)
    set(library_name ${target})
  endif()
  # The Debian package's shlibs file lists every shipped library by its SONAME's name and version.
  set_property(GLOBAL APPEND PROPERTY ZEL_SHIPPED_LIBRARIES "lib${library_name}")
  list(JOIN arg_REQUIRES " " pc_requires)
  set(pc_name ${pkg_name})
  set(pc_description "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zel-library.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${pkg_name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pkg_name}.pc
          DESTINATION ${ZEL_PKGCONFIG_DIR} COMPONENT dev)
endfunction()
