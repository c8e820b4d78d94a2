# Runs before the packages are made, on the staged trees (one folder per component).
cmake_policy(SET CMP0057 NEW)
if(NOT CPACK_PARLOX_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages install into /usr: configure the build with "
                      "-DCMAKE_INSTALL_PREFIX=/usr (it is ${CPACK_PARLOX_INSTALL_PREFIX})")
endif()

# A package without the emoji images would install a client whose chooser shows empty cells.
if("client" IN_LIST CPACK_COMPONENTS_ALL)
  file(GLOB_RECURSE _images "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/client/*.png")
  list(FILTER _images INCLUDE REGEX "/share/parlox/emoticons/Twemoji/72x72/[^/]+\\.png$")
  list(LENGTH _images _count)
  if(_count EQUAL 0)
    message(FATAL_ERROR "The emoji images are missing: build the target emoji-images first")
  endif()
  message(STATUS "Packaging ${_count} emoji images")
endif()

# The library dependencies of each package, from dpkg-shlibdeps on its programs. CPack's own
# shlibdeps step first runs file(1) once per staged file, which with the emoji images costs
# minutes; the programs and the client's private module are the only ELF files.
find_program(_shlibdeps dpkg-shlibdeps REQUIRED)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} _upper)
  file(GLOB _programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}/usr/bin/*"
                      "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}/usr/lib/parlox/*.so"
                      "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}/usr/lib/*/parlox/*.so")
  if(NOT _programs)
    message(FATAL_ERROR "No programs staged for ${component}")
  endif()
  # dpkg-shlibdeps wants a source package's control file in its working directory.
  set(_work "${CPACK_TEMPORARY_DIRECTORY}/../shlibdeps-${component}")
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
  set(_depends "${CMAKE_MATCH_1}")
  if(component STREQUAL "server" AND _depends MATCHES "libqt5(gui|widgets)5")
    message(FATAL_ERROR "parlox-server links a GUI library: ${_depends}")
  endif()
  if(CPACK_DEBIAN_${_upper}_PACKAGE_DEPENDS)
    set(_depends "${CPACK_DEBIAN_${_upper}_PACKAGE_DEPENDS}, ${_depends}")
  endif()
  set(CPACK_DEBIAN_${_upper}_PACKAGE_DEPENDS "${_depends}")
  message(STATUS "Depends of ${component}: ${_depends}")
endforeach()
