# Finds libmicrohttpd, GNU's HTTP server library, and gives the imported
# target Microhttpd::microhttpd. Debian ships it (libmicrohttpd-dev) with a
# pkg-config file but no CMake package:
#
#   find_package(Microhttpd REQUIRED)
#   target_link_libraries(app PRIVATE Microhttpd::microhttpd)
#
# Sets Microhttpd_FOUND, Microhttpd_VERSION (from MHD_VERSION), and the cache
# entries Microhttpd_INCLUDE_DIR and Microhttpd_LIBRARY. Cross builds look
# where FindMosquitto.cmake looks, for the reasons it gives: the target's
# multiarch directory (libmicrohttpd-dev:arm64) when the target's tree lacks
# the library, never the build machine's.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(PC_Microhttpd QUIET libmicrohttpd)
endif()

find_path(Microhttpd_INCLUDE_DIR microhttpd.h HINTS ${PC_Microhttpd_INCLUDE_DIRS})
find_library(Microhttpd_LIBRARY NAMES microhttpd HINTS ${PC_Microhttpd_LIBRARY_DIRS})

if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  find_library(Microhttpd_LIBRARY NAMES microhttpd
    PATHS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(Microhttpd_INCLUDE_DIR microhttpd.h
    PATHS "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}" /usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()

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
