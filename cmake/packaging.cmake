# The Debian package: one package "parlox" with the desktop client, its data and the server.
# The libraries it needs come from dpkg-shlibdeps, run on the programs by the pre-build script
# (packagecheck.cmake); what is loaded at run time as a plug-in (the SQLite driver of the
# server's store) is named by hand.
#   cmake --build <build> && cmake --build <build> --target emoji-images
#   cpack --config <build>/CPackConfig.cmake -B <out>
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Parlox developers")
set(CPACK_PACKAGE_CONTACT "The Parlox developers <parlox@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop instant messenger with its server")
set(CPACK_PACKAGE_DESCRIPTION
    "Log in with a numeric account ID, see which friends are online, answer friend requests\n\
and chat in tabs with formatted text, emoji, images and files. Requests after log-in\n\
travel encrypted under a per-session key. The package holds the desktop client and\n\
parlox-server, the server it talks to.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5sql5-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
# The server keeps its data in PostgreSQL when given a postgresql:// store; that needs Qt's
# driver for it, which SQLite users can do without.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libqt5sql5-psql")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packagecheck.cmake)

# The licence, where Debian keeps it for every installed package.
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/parlox
        RENAME copyright)
include(CPack)
