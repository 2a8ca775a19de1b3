# Finds libmicrohttpd, GNU's HTTP server library, and gives the imported
# target Microhttpd::microhttpd. Debian ships it (libmicrohttpd-dev) with a
# pkg-config file but no CMake package:
#
#   find_package(Microhttpd REQUIRED)
#   target_link_libraries(app PRIVATE Microhttpd::microhttpd)
#
# Sets Microhttpd_FOUND, Microhttpd_VERSION (from MHD_VERSION), and the cache
# entries Microhttpd_INCLUDE_DIR and Microhttpd_LIBRARY, found as
# find_with_multiarch() finds them, in native and cross builds alike
# (libmicrohttpd-dev:arm64 for the ARM build).

include(${CMAKE_CURRENT_LIST_DIR}/MultiarchLookup.cmake)
find_with_multiarch(Microhttpd microhttpd.h microhttpd libmicrohttpd)

if(Microhttpd_INCLUDE_DIR AND EXISTS "${Microhttpd_INCLUDE_DIR}/microhttpd.h")
  # "#define MHD_VERSION 0x00097500" is 0.9.75: the hex digits are the
  # decimal ones, two a part.
  file(STRINGS "${Microhttpd_INCLUDE_DIR}/microhttpd.h" _mhd_version REGEX "^#define MHD_VERSION +0x[0-9]+")
  if(_mhd_version MATCHES "0x([0-9][0-9])([0-9][0-9])([0-9][0-9])")
    set(_parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
    list(TRANSFORM _parts REPLACE "^0([0-9])$" "\\1")
    list(JOIN _parts "." Microhttpd_VERSION)
    unset(_parts)
  endif()
  unset(_mhd_version)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Microhttpd
  REQUIRED_VARS Microhttpd_LIBRARY Microhttpd_INCLUDE_DIR
  VERSION_VAR Microhttpd_VERSION)
mark_as_advanced(Microhttpd_INCLUDE_DIR Microhttpd_LIBRARY)

if(Microhttpd_FOUND AND NOT TARGET Microhttpd::microhttpd)
  add_library(Microhttpd::microhttpd UNKNOWN IMPORTED)
  set_target_properties(Microhttpd::microhttpd PROPERTIES
    IMPORTED_LOCATION "${Microhttpd_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Microhttpd_INCLUDE_DIR}")
endif()
