# `make deb`: two Debian packages from the install components of Install.cmake
#   morvalend  the server, its unit, the pages and man pages (no Qt)
#   morvalen   the operator window; depends on morvalend for the pages
# Dependencies on shared libraries come from dpkg-shlibdeps; the maintainer
# scripts do for the unit what Debian's debhelper does for a unit that is
# neither enabled nor started on installation.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvalen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Morvalen")
set(CPACK_PACKAGE_CONTACT "${MORVALEN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVALEN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
if(TARGET morvalen)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME morvalend)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
"chat and web server for a home or office network
Morvalen runs a chat service with named channels (a plain-text protocol of
key/value blocks in Shift_JIS, a short history for newcomers and a chat log
per channel) and a small HTTP/1.0 web service whose template pages carry the
chat port, the server name and a key code for downloading a channel's log.
.
This package holds the server without a window, its systemd unit (not
enabled on installation), the sample pages and the manual pages.")
# The content types of served files come from /etc/mime.types; the unit's
# reload sends SIGHUP with /bin/kill.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "media-types, procps")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/share/debian/conffiles
    ${CMAKE_SOURCE_DIR}/share/debian/postinst
    ${CMAKE_SOURCE_DIR}/share/debian/prerm
    ${CMAKE_SOURCE_DIR}/share/debian/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
install(FILES ${CMAKE_SOURCE_DIR}/share/debian/morvalend.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME morvalend COMPONENT server)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME morvalen)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
set(CPACK_COMPONENT_GUI_DEPENDS server)
# Qt's own buttons (OK/Cancel of a question) in Japanese like the rest.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_COMPONENT_GUI_DESCRIPTION
"chat and web server for a home or office network (operator window)
Morvalen runs a chat service with named channels and a small HTTP/1.0 web
service in one process.
.
This package holds the server with its Qt operator window, which sits in the
notification area: channels, passwords, members, starting and stopping each
service, and the machine's addresses.")
# The window's texts are Japanese.
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "fonts-ipafont-gothic | fonts-noto-cjk")

include(CPack)
