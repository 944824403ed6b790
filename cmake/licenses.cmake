# The licence notices of the libraries linked into the module or bundled beside it by `auditwheel
# repair`, installed into the wheel's .dist-info/licenses/ (one file per library). Their BSD and MIT-style
# licences ask that binary copies carry the notice; oneTBB's Apache licence asks for a copy of the licence.
#
# Each text is the Debian copyright file of the package that owns the library file this build links, read
# when CMake configures, so the wheel carries the notice of the copy it was built from and never a stale
# one. Where that file names its main licence by a file under /usr/share/common-licenses instead of
# quoting it (Apache-2.0), the licence text is appended. A library whose notice cannot be found stops the
# wheel build: a wheel without it may not be given to anyone.

# The file an imported target links: its location, or that of one of its configurations.
function(morv_imported_file target out)
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(location ${target} IMPORTED_LOCATION)
  if(NOT location)
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    foreach(config IN LISTS configs)
      get_target_property(location ${target} IMPORTED_LOCATION_${config})
      if(location)
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${location}" PARENT_SCOPE)
endfunction()

# The Debian package that installed `file`, tried as found and with its links resolved (a merged /usr
# registers some libraries under /lib only).
function(morv_owning_package file out)
  set(package "")
  file(REAL_PATH "${file}" real)
  string(REGEX REPLACE "^/usr/lib/" "/lib/" unmerged "${real}")
  foreach(candidate IN ITEMS "${file}" "${real}" "${unmerged}")
    execute_process(COMMAND dpkg-query -S "${candidate}" OUTPUT_VARIABLE owner RESULT_VARIABLE rc
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND owner MATCHES "^([^:, ]+)")
      set(package "${CMAKE_MATCH_1}")
      break()
    endif()
  endforeach()
  set(${out} "${package}" PARENT_SCOPE)
endfunction()

# morv_library_notice(<file name> <target>)
function(morv_library_notice name target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "morv: no target ${target} for the licence notice ${name}")
  endif()
  morv_imported_file(${target} library)
  if(NOT library OR NOT EXISTS "${library}")
    message(FATAL_ERROR "morv: cannot tell which file ${target} links, for its licence notice")
  endif()
  morv_owning_package("${library}" package)
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT package OR NOT EXISTS "${copyright}")
    message(FATAL_ERROR "morv: no licence notice for ${library} (no Debian package owns it, or it has no "
                        "/usr/share/doc/<package>/copyright); the wheel must carry it")
  endif()
  file(READ "${copyright}" text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${copyright}")
  # The licence of the paragraph "Files: *", which covers the library's own sources.
  if(text MATCHES "\nFiles: *\\*[ \t]*\n([^\n]+\n)*License: *([^ \t\n]+)[ \t]*\n")
    set(common "/usr/share/common-licenses/${CMAKE_MATCH_2}")
    if(EXISTS "${common}")
      file(READ "${common}" full)
      string(APPEND text "\n\n${CMAKE_MATCH_2} (${common}):\n\n${full}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${common}")
    endif()
  endif()
  set(out "${CMAKE_BINARY_DIR}/licenses/${name}")
  file(WRITE "${out}" "${text}")
  install(FILES "${out}" DESTINATION "${SKBUILD_METADATA_DIR}/licenses")
  message(STATUS "morv: licence notice ${name}: ${copyright}")
endfunction()

if(DEFINED SKBUILD_METADATA_DIR)
  morv_library_notice(libdeflate.txt deflate::deflate)
  morv_library_notice(zlib.txt ZLIB::ZLIB)
  morv_library_notice(bzip2.txt BZip2::BZip2)
  morv_library_notice(xz.txt LibLZMA::LibLZMA)
  morv_library_notice(lzfse.txt lzfse::lzfse)
  morv_library_notice(fmt.txt fmt::fmt)
  morv_library_notice(onetbb.txt TBB::tbb)
  morv_library_notice(pugixml.txt ${MORV_PUGIXML})
endif()
