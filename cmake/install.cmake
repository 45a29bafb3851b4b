# `cmake --install <build> --prefix <dir>` puts in place what a host needs: the exported headers
# (the system's and the platform's they include) under include/trovane, the two static libraries,
# a CMake package (find_package(Trovane) -> Trovane::Trovane) and a pkg-config file (trovane).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TRV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trovane)

# The work counters' header is the tests' and benchmarks', not a host's.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ ${PROJECT_SOURCE_DIR}/platform/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trovane FILES_MATCHING PATTERN "*.h"
  REGEX "/support/work\\.h$" EXCLUDE)
install(TARGETS trovane trovane_platform trovane_host EXPORT TrovaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT TrovaneTargets NAMESPACE Trovane:: DESTINATION ${TRV_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TrovaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TrovaneConfig.cmake INSTALL_DESTINATION ${TRV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TrovaneConfigVersion.cmake
  VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TrovaneConfig.cmake ${PROJECT_BINARY_DIR}/TrovaneConfigVersion.cmake
  DESTINATION ${TRV_INSTALL_CMAKEDIR})

# pkg-config: the libraries in link order, then what they use. The XML Security Library's own
# pkg-config entry names its OpenSSL backend, which the library never uses, so its core is named
# directly; it and libxml2 are linked --as-needed, so that a host that calls no XML function does
# not load them (libxml-2.0 is required privately, for its include folder only).
set(TRV_XMLSEC1_CFLAGS "")
foreach(dir ${XMLSEC1_INCLUDE_DIRS})
  string(APPEND TRV_XMLSEC1_CFLAGS " -I${dir}")
endforeach()
string(STRIP "${TRV_XMLSEC1_CFLAGS}" TRV_XMLSEC1_CFLAGS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/trovane.pc.in ${PROJECT_BINARY_DIR}/trovane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/trovane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
