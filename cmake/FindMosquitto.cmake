# Finds libmosquitto, the Eclipse Mosquitto MQTT client library, and gives the
# imported target Mosquitto::mosquitto. Debian ships it (libmosquitto-dev)
# with a pkg-config file but no CMake package, so it is looked up by hand:
#
#   find_package(Mosquitto REQUIRED)
#   target_link_libraries(app PRIVATE Mosquitto::mosquitto)
#
# Sets Mosquitto_FOUND, Mosquitto_VERSION, and the cache entries
# Mosquitto_INCLUDE_DIR and Mosquitto_LIBRARY (set them to use another copy).
#
# Found as find_with_multiarch() finds it, in native and cross builds alike.

include(${CMAKE_CURRENT_LIST_DIR}/MultiarchLookup.cmake)
find_with_multiarch(Mosquitto mosquitto.h mosquitto libmosquitto)

if(Mosquitto_INCLUDE_DIR AND EXISTS "${Mosquitto_INCLUDE_DIR}/mosquitto.h")
  file(STRINGS "${Mosquitto_INCLUDE_DIR}/mosquitto.h" _mosquitto_version_lines
       REGEX "^#define LIBMOSQUITTO_(MAJOR|MINOR|REVISION) +[0-9]+")
  foreach(_part MAJOR MINOR REVISION)
    string(REGEX REPLACE ".*#define LIBMOSQUITTO_${_part} +([0-9]+).*" "\\1" _mosquitto_${_part}
           "${_mosquitto_version_lines}")
  endforeach()
  set(Mosquitto_VERSION "${_mosquitto_MAJOR}.${_mosquitto_MINOR}.${_mosquitto_REVISION}")
  unset(_mosquitto_version_lines)
  unset(_mosquitto_MAJOR)
  unset(_mosquitto_MINOR)
  unset(_mosquitto_REVISION)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Mosquitto
  REQUIRED_VARS Mosquitto_LIBRARY Mosquitto_INCLUDE_DIR
  VERSION_VAR Mosquitto_VERSION)
mark_as_advanced(Mosquitto_INCLUDE_DIR Mosquitto_LIBRARY)

if(Mosquitto_FOUND AND NOT TARGET Mosquitto::mosquitto)
  add_library(Mosquitto::mosquitto UNKNOWN IMPORTED)
  set_target_properties(Mosquitto::mosquitto PROPERTIES
    IMPORTED_LOCATION "${Mosquitto_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Mosquitto_INCLUDE_DIR}")
endif()
