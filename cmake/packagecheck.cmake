# Runs before the package is made, on the staged tree: a package without the emoji images
# would install a client whose chooser shows empty cells.
file(GLOB_RECURSE _images "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.png")
list(FILTER _images INCLUDE REGEX "/emoticons/Twemoji/72x72/[^/]+\\.png$")
list(LENGTH _images _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "The emoji images are missing: build the target emoji-images first")
endif()
message(STATUS "Packaging ${_count} emoji images")

# The library dependencies, from dpkg-shlibdeps on the programs. CPack's own shlibdeps step
# first runs file(1) once per staged file, which with the emoji images costs minutes; the
# programs are the only ELF files, and they all live in bin/.
file(GLOB _programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/bin/*")
if(NOT _programs)
  message(FATAL_ERROR "No programs staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
find_program(_shlibdeps dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps wants a source package's control file in its working directory.
set(_work "${CPACK_TEMPORARY_DIRECTORY}/../shlibdeps")
file(MAKE_DIRECTORY "${_work}/debian")
file(WRITE "${_work}/debian/control" "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${_shlibdeps} --ignore-missing-info -O
                        ${_programs}
  WORKING_DIRECTORY "${_work}"
  OUTPUT_VARIABLE _shlibs
  ERROR_VARIABLE _shlibs_error
  RESULT_VARIABLE _shlibs_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${_work}")
if(NOT _shlibs_result EQUAL 0 OR NOT _shlibs MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${_shlibs_error}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
