# Runs before the package is made, on the staged tree: a package without the emoji images
# would install a client whose chooser shows empty cells.
file(GLOB_RECURSE _images "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.png")
list(FILTER _images INCLUDE REGEX "/emoticons/Twemoji/72x72/[^/]+\\.png$")
list(LENGTH _images _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "The emoji images are missing: build the target emoji-images first")
endif()
message(STATUS "Packaging ${_count} emoji images")
