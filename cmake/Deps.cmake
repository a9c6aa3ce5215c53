# FFmpeg and libshout as built by scripts/build-deps.sh (static, position-independent,
# with the project's changes), and the system libraries they need.
#
# Targets:
#   deps::ffmpeg           libavformat, libavcodec, libswresample, libavutil (static),
#                          the prefix's include folder, the system codec/TLS/SRT libraries
#   deps::shout            libshout (static) and the system libraries it needs
# Function: ventrix_ffmpeg_internal_headers(SOURCE...) gives the named sources of the
# calling folder the patched, configured FFmpeg source tree as include folder
# (libavformat/url.h, config.h, ...); no other file sees FFmpeg's internal headers.
# Variables: VENTRIX_DEPS_DIR (cache; default $ENV{VENTRIX_DEPS_DIR} or .deps/ in the
# source root, as scripts/build-deps.sh uses), VENTRIX_FFMPEG_PREFIX, VENTRIX_FFMPEG_SOURCE_DIR,
# VENTRIX_SHOUT_PREFIX, VENTRIX_SHOUT_SOURCE_DIR: the keyed build folders the cache's
# stable links point at.
include_guard(GLOBAL)

if(DEFINED ENV{VENTRIX_DEPS_DIR} AND NOT "$ENV{VENTRIX_DEPS_DIR}" STREQUAL "")
  set(_ventrix_deps_default "$ENV{VENTRIX_DEPS_DIR}")
else()
  set(_ventrix_deps_default "${CMAKE_SOURCE_DIR}/.deps")
endif()
set(VENTRIX_DEPS_DIR "${_ventrix_deps_default}" CACHE PATH
  "Cache folder of the FFmpeg and libshout builds made by scripts/build-deps.sh")

set(VENTRIX_FFMPEG_PREFIX "${VENTRIX_DEPS_DIR}/ffmpeg/prefix")
set(VENTRIX_FFMPEG_SOURCE_DIR "${VENTRIX_DEPS_DIR}/ffmpeg/src")
set(VENTRIX_SHOUT_PREFIX "${VENTRIX_DEPS_DIR}/libshout/prefix")
set(VENTRIX_SHOUT_SOURCE_DIR "${VENTRIX_DEPS_DIR}/libshout/src")

set(_ventrix_ffmpeg_libs avformat avcodec swresample avutil)

set(_ventrix_deps_needed
  "${VENTRIX_FFMPEG_SOURCE_DIR}/config.h"
  "${VENTRIX_FFMPEG_SOURCE_DIR}/libavformat/url.h"
  "${VENTRIX_FFMPEG_PREFIX}/include/libavformat/avformat.h"
  "${VENTRIX_SHOUT_PREFIX}/lib/libshout.a"
  "${VENTRIX_SHOUT_PREFIX}/lib/pkgconfig/shout.pc"
  "${VENTRIX_SHOUT_PREFIX}/include/shout/shout.h")
foreach(_lib IN LISTS _ventrix_ffmpeg_libs)
  list(APPEND _ventrix_deps_needed
    "${VENTRIX_FFMPEG_PREFIX}/lib/lib${_lib}.a"
    "${VENTRIX_FFMPEG_PREFIX}/lib/pkgconfig/lib${_lib}.pc")
endforeach()
set(_ventrix_deps_missing "")
foreach(_file IN LISTS _ventrix_deps_needed)
  if(NOT EXISTS "${_file}")
    list(APPEND _ventrix_deps_missing "${_file}")
  endif()
endforeach()
if(_ventrix_deps_missing)
  list(JOIN _ventrix_deps_missing "\n  " _missing_text)
  message(FATAL_ERROR
    "The FFmpeg and libshout builds are missing from VENTRIX_DEPS_DIR=${VENTRIX_DEPS_DIR}:\n"
    "  ${_missing_text}\n"
    "Run scripts/setup.sh in the repository root (system packages, then the builds), "
    "or scripts/build-deps.sh when the packages are already installed.")
endif()

# The keyed builds behind the stable links name every include folder and library, so
# that a switch of builds changes the command lines that use them: the files compile
# and link again, even when the other build's files are older. scripts/build-deps.sh
# rewrites .deps/current on a switch, which configures again.
foreach(_var VENTRIX_FFMPEG_PREFIX VENTRIX_FFMPEG_SOURCE_DIR VENTRIX_SHOUT_PREFIX VENTRIX_SHOUT_SOURCE_DIR)
  file(REAL_PATH "${${_var}}" ${_var})
endforeach()
if(EXISTS "${VENTRIX_DEPS_DIR}/current")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${VENTRIX_DEPS_DIR}/current")
else()
  message(WARNING "${VENTRIX_DEPS_DIR}/current is missing: run scripts/build-deps.sh, "
    "or a later switch of the FFmpeg or libshout build goes unnoticed by this build folder.")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Link items of the system libraries named by the installed .pc files (with --static,
# so that the static libraries' own needs are included). The libraries of the cache are
# left out: they are linked by full path below.
#   _ventrix_pc_system_libs(OUT PKG_CONFIG_PATH MODULE...)
function(_ventrix_pc_system_libs out pc_path)
  set(_env_path "${pc_path}")
  if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
    string(APPEND _env_path ":$ENV{PKG_CONFIG_PATH}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${_env_path}"
            ${PKG_CONFIG_EXECUTABLE} --static --libs ${ARGN}
    OUTPUT_VARIABLE _flags ERROR_VARIABLE _err RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --static --libs ${ARGN} failed: ${_err}\n"
      "Run scripts/setup.sh to install the system libraries and rebuild ${VENTRIX_DEPS_DIR}.")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  set(_items "")
  foreach(_flag IN LISTS _flags)
    if(_flag MATCHES "^-l(.+)$")
      set(_name "${CMAKE_MATCH_1}")
      if(NOT _name IN_LIST _ventrix_ffmpeg_libs AND NOT _name STREQUAL "shout")
        list(APPEND _items "${_name}")
      endif()
    elseif(_flag STREQUAL "-pthread")
      list(APPEND _items Threads::Threads)
    elseif(_flag MATCHES "^-L(.+)$")
      # Only the cache's own folders are expected; anything else is honoured.
      file(REAL_PATH "${CMAKE_MATCH_1}" _dir)
      file(REAL_PATH "${VENTRIX_DEPS_DIR}" _deps_real)
      string(FIND "${_dir}/" "${_deps_real}/" _pos)
      if(NOT _pos EQUAL 0)
        list(APPEND _items "-L${CMAKE_MATCH_1}")
      endif()
    else()
      list(APPEND _items "${_flag}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _items)
  set(${out} "${_items}" PARENT_SCOPE)
endfunction()

# deps::ffmpeg
set(_pc_modules "")
foreach(_lib IN LISTS _ventrix_ffmpeg_libs)
  list(APPEND _pc_modules "lib${_lib}")
endforeach()
_ventrix_pc_system_libs(VENTRIX_FFMPEG_SYSTEM_LIBS "${VENTRIX_FFMPEG_PREFIX}/lib/pkgconfig" ${_pc_modules})

set(_ffmpeg_link "")
foreach(_lib IN LISTS _ventrix_ffmpeg_libs)
  if(NOT TARGET deps::${_lib})
    add_library(deps::${_lib} STATIC IMPORTED GLOBAL)
    set_target_properties(deps::${_lib} PROPERTIES
      IMPORTED_LOCATION "${VENTRIX_FFMPEG_PREFIX}/lib/lib${_lib}.a"
      IMPORTED_LINK_INTERFACE_LANGUAGES C)
  endif()
  list(APPEND _ffmpeg_link deps::${_lib})
endforeach()

add_library(deps::ffmpeg INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::ffmpeg PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VENTRIX_FFMPEG_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "${_ffmpeg_link};${VENTRIX_FFMPEG_SYSTEM_LIBS}")

# FFmpeg's internal headers include "config.h" and "libavutil/internal.h" from the
# tree's root, where the build made them. Only the files that use them get the tree.
function(ventrix_ffmpeg_internal_headers)
  set_property(SOURCE ${ARGN} APPEND PROPERTY INCLUDE_DIRECTORIES "${VENTRIX_FFMPEG_SOURCE_DIR}")
endfunction()

# deps::shout
_ventrix_pc_system_libs(VENTRIX_SHOUT_SYSTEM_LIBS "${VENTRIX_SHOUT_PREFIX}/lib/pkgconfig" shout)
add_library(deps::shout STATIC IMPORTED GLOBAL)
set_target_properties(deps::shout PROPERTIES
  IMPORTED_LOCATION "${VENTRIX_SHOUT_PREFIX}/lib/libshout.a"
  IMPORTED_LINK_INTERFACE_LANGUAGES C
  INTERFACE_INCLUDE_DIRECTORIES "${VENTRIX_SHOUT_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "${VENTRIX_SHOUT_SYSTEM_LIBS}")

# A rebuild of the cache (a changed patch) runs the configure step again, so that a
# change of the needed system libraries is picked up.
foreach(_lib IN LISTS _ventrix_ffmpeg_libs)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${VENTRIX_FFMPEG_PREFIX}/lib/pkgconfig/lib${_lib}.pc")
endforeach()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${VENTRIX_SHOUT_PREFIX}/lib/pkgconfig/shout.pc")

message(STATUS "FFmpeg: ${VENTRIX_FFMPEG_PREFIX} (tree ${VENTRIX_FFMPEG_SOURCE_DIR})")
message(STATUS "libshout: ${VENTRIX_SHOUT_PREFIX}")
unset(_pc_modules)
unset(_ffmpeg_link)
unset(_ventrix_deps_needed)
unset(_ventrix_deps_missing)
