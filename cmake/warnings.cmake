# The warnings and the Qt checks every target of ours is built with, in one interface target
# (parlox_warnings). parlox_apply_warnings() links it into each compiled target defined
# below a directory, so no folder can forget it and third-party code found through
# find_package() is not touched.
add_library(parlox_warnings INTERFACE)
target_compile_options(parlox_warnings INTERFACE
  -Wall -Wextra
  -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual)
if(PARLOX_WERROR)
  target_compile_options(parlox_warnings INTERFACE -Werror)
endif()
# String concatenations build their result once; iterators of const containers stay const.
target_compile_definitions(parlox_warnings INTERFACE QT_USE_QSTRINGBUILDER QT_STRICT_ITERATORS)

function(parlox_apply_warnings directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE parlox_warnings)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    parlox_apply_warnings(${subdirectory})
  endforeach()
endfunction()
