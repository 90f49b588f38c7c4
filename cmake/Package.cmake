# The Debian package, made from the build folder with `cpack -G DEB` (or
# scripts/package.sh). It holds the default install set under /usr; the
# runtime dependencies are found by dpkg-shlibdeps from the linked libraries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Dunvessa")
set(CPACK_PACKAGE_CONTACT "Dunvessa Updater maintainers <updater@dunvessa.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Kelmarion instrument modules")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)

set(CPACK_DEBIAN_PACKAGE_NAME ${KEL_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The TLS trust store the update-server client uses by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Updater keeps the firmware of Kelmarion instrument modules current. It
discovers the modules attached over USB, over TCP/IP or behind a routing
module, fetches firmware builds from the update server into a per-user
store, lists the builds on the server and in the store, updates a running
module, and recovers a module through its chip's ROM boot loader.

The package installs the program (also as kelmarion-updater), udev rules
that give members of the plugdev group access to the modules, a manual
page and bash completion.")

include(CPack)
