# The Debian packages, one per install component: "parlox" (the desktop client with its data)
# and "parlox-server" (the server, its service and settings; no GUI library). The libraries
# each needs come from dpkg-shlibdeps, run on its programs by the pre-build script
# (packagecheck.cmake); what is loaded at run time as a plug-in (the SQLite driver of the
# server's store) is named by hand. Build with -DCMAKE_INSTALL_PREFIX=/usr, then
#   cmake --build <build> && cmake --build <build> --target emoji-images
#   cpack --config <build>/CPackConfig.cmake -B <out>
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Parlox developers")
set(CPACK_PACKAGE_CONTACT "The Parlox developers <developers@parlox.org>")
# Each package's description starts with its synopsis; a summary set here would come twice.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://parlox.org/")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packagecheck.cmake)
# Tells the pre-build script what a package is to be made from.
set(CPACK_PARLOX_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_COMPONENTS_ALL)
if(PARLOX_GUI)
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()
if(PARLOX_SERVER)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()

# The desktop client. Extended descriptions stay within 80 columns.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME parlox)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "desktop instant messenger
Log in with a numeric account ID, see which friends are online, answer friend
requests and chat in tabs with formatted text, emoji, images and files.
Conversations and drafts are kept on your machine.
.
After log-in every request to the server travels encrypted under a key made
for that session; messages are not encrypted from one user to the other.
The server is in the package parlox-server.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, qttranslations5-l10n, hunspell-en-us | hunspell-dictionary")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "parlox-server")

# The server: no widgets, no GUI library. Its settings file is a conffile: an upgrade keeps
# what the operator changed.
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME parlox-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "server of the Parlox instant messenger
Serves the root query, the account service and the record service of the
Parlox client over HTTP, with its data in an SQLite file or a PostgreSQL
database that several server processes can share.
.
The package runs it as the systemd service parlox-server.service under a user
of its own, listening on 127.0.0.1:8080, with its settings in
/etc/parlox-server/ and its database in /var/lib/parlox-server/.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libqt5sql5-sqlite")
# A postgresql:// store needs Qt's driver for it, which SQLite users can do without.
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "libqt5sql5-psql, postgresql")
# CPack takes the maintainer scripts by their file names, and marks nothing as a conffile by
# itself: both are laid out beside the build.
set(_control ${CMAKE_BINARY_DIR}/dist/debian/parlox-server)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/dist/debian/parlox-server.${script} ${_control}/${script}
                 COPYONLY)
endforeach()
file(WRITE ${_control}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/parlox-server/parlox-server.conf\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${_control}/postinst ${_control}/prerm ${_control}/postrm ${_control}/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
