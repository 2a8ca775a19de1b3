# The lookup that FindMosquitto.cmake and FindMicrohttpd.cmake share:
#
#   find_with_multiarch(PREFIX HEADER LIBRARY PKG_CONFIG_MODULE)
#
# sets the cache entries PREFIX_INCLUDE_DIR (where HEADER is) and
# PREFIX_LIBRARY (libLIBRARY), with pkg-config's answer as a hint in a
# native build.
#
# Cross builds: the toolchain file confines find_*() to the target's tree
# (CMAKE_FIND_ROOT_PATH, mode ONLY). Debian's multiarch packages of the target
# (libmosquitto-dev:arm64) are not in that tree: the library is in
# /usr/lib/<target triple>, the header in /usr/include, where every
# architecture's copy is the same file. When the target's tree lacks them,
# the library is taken from the target's multiarch directory alone (never
# /usr/lib or the build machine's own triple), and the header from the
# target's /usr/include/<triple> or the shared /usr/include, which the cross
# compiler searches anyway (the build machine's /usr/include/<its triple> is
# never searched).
macro(find_with_multiarch prefix header library module)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
    # Only as hints: a pkg-config run in a cross build would describe the
    # build machine's library.
    pkg_check_modules(PC_${prefix} QUIET ${module})
  endif()

  find_path(${prefix}_INCLUDE_DIR ${header} HINTS ${PC_${prefix}_INCLUDE_DIRS})
  find_library(${prefix}_LIBRARY NAMES ${library} HINTS ${PC_${prefix}_LIBRARY_DIRS})

  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    # Each runs only when the target's tree had nothing (the result is cached).
    find_library(${prefix}_LIBRARY NAMES ${library}
      PATHS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_path(${prefix}_INCLUDE_DIR ${header}
      PATHS "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}" /usr/include
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
endmacro()
