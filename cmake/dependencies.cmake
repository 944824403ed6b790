# The libraries morv calls, found in one pass so that a machine without them gets one message naming every
# missing Debian package, instead of a stop at the first "Could not find ...".
#
# The extension module is shipped as a wheel whose only run-time needs are glibc, libstdc++ and libgcc.
# Where Debian ships a static archive built as position-independent code (libdeflate, zlib, xz, pugixml)
# the code is linked in from it. The others ({fmt}, oneTBB and liblzfse have no archive; Debian's libbz2.a
# is not position-independent, so it cannot go into a shared module) are linked as shared libraries and
# copied into the wheel by `auditwheel repair` (scripts/setup.sh).

option(MORV_STATIC_DEPS "Link the dependencies that have a static archive from that archive" ON)

set(MORV_MISSING_PACKAGES "")

# morv_find_c_library(<target> <Debian package> [SHARED] HEADER <file> NAMES <library names>)
# An imported target for a C library found by header and library file, its static archive first when
# MORV_STATIC_DEPS is on and SHARED is not given. A target of that name defined earlier is kept.
function(morv_find_c_library target package)
  cmake_parse_arguments(ARG "SHARED" "HEADER" "NAMES" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${target}" id)
  set(candidates "")
  set(kind SHARED)
  if(MORV_STATIC_DEPS AND NOT ARG_SHARED)
    set(kind STATIC)
    foreach(name IN LISTS ARG_NAMES)
      list(APPEND candidates "${CMAKE_STATIC_LIBRARY_PREFIX}${name}${CMAKE_STATIC_LIBRARY_SUFFIX}")
    endforeach()
  endif()
  list(APPEND candidates ${ARG_NAMES})
  # The cache entry is named after the kind, so switching MORV_STATIC_DEPS searches again.
  set(library MORV_${id}_${kind}_LIBRARY)
  find_path(MORV_${id}_INCLUDE_DIR ${ARG_HEADER})
  find_library(${library} NAMES ${candidates})
  if(NOT MORV_${id}_INCLUDE_DIR OR NOT ${library})
    set(MORV_MISSING_PACKAGES ${MORV_MISSING_PACKAGES} ${package} PARENT_SCOPE)
    return()
  endif()
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${library}}"
                        INTERFACE_INCLUDE_DIRECTORIES "${MORV_${id}_INCLUDE_DIR}")
  message(STATUS "morv: ${target}: ${${library}}")
endfunction()

morv_find_c_library(deflate::deflate libdeflate-dev HEADER libdeflate.h NAMES deflate)
morv_find_c_library(ZLIB::ZLIB zlib1g-dev HEADER zlib.h NAMES z)
morv_find_c_library(BZip2::BZip2 libbz2-dev SHARED HEADER bzlib.h NAMES bz2)
morv_find_c_library(LibLZMA::LibLZMA liblzma-dev HEADER lzma.h NAMES lzma)
morv_find_c_library(lzfse::lzfse liblzfse-dev HEADER lzfse.h NAMES lzfse)

find_package(Threads QUIET)
if(TARGET LibLZMA::LibLZMA AND Threads_FOUND)
  # liblzma's multi-threaded coder calls pthreads; a static archive does not carry that dependency.
  set_property(TARGET LibLZMA::LibLZMA APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

find_package(fmt CONFIG QUIET)
if(NOT fmt_FOUND)
  list(APPEND MORV_MISSING_PACKAGES libfmt-dev)
endif()
find_package(pugixml CONFIG QUIET)
if(NOT pugixml_FOUND)
  list(APPEND MORV_MISSING_PACKAGES libpugixml-dev)
endif()
find_package(TBB CONFIG QUIET)
if(NOT TBB_FOUND)
  list(APPEND MORV_MISSING_PACKAGES libtbb-dev)
endif()
if(MORV_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND MORV_MISSING_PACKAGES libgtest-dev)
  endif()
endif()

if(MORV_MISSING_PACKAGES)
  list(JOIN MORV_MISSING_PACKAGES " " missing)
  message(FATAL_ERROR
    "morv cannot be built: these Debian packages are missing: ${missing}\n"
    "Install them with `bash scripts/setup.sh` (as root; it brings liblzfse-dev from Debian 13 on Debian 12), "
    "or with `apt-get install ${missing}`.")
endif()

if(MORV_STATIC_DEPS)
  set(MORV_PUGIXML pugixml::static)
else()
  set(MORV_PUGIXML pugixml::pugixml)
endif()
