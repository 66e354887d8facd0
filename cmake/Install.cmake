# Install rules, GNU install dirs. Two components, one per Debian package:
#   server  morvalend and morvalenctl, its systemd unit, the sample pages, the server's and
#           the settings file's man pages, no Qt
#   gui     the window program, its man page, desktop entry and icons
# Nothing installed refers back to the source or build tree, so a DESTDIR
# install runs as it is.
include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)

set(MORVALEN_MAINTAINER "Morvalen maintainers <maintainers@users.noreply.c-seed-d1f92f37.example>"
    CACHE STRING "Maintainer of the Debian packages and their changelog")

# Pages the programs copy into a new base folder (share/morvalen/...).
set(MORVALEN_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/morvalen)
set(MORVALEN_INSTALL_FULL_DATADIR ${CMAKE_INSTALL_FULL_DATADIR}/morvalen)

# Where systemd looks for units of this prefix: the distribution's own
# folder for /usr, else lib/systemd/system under the prefix (systemd searches
# /usr/local/lib/systemd/system too).
set(MORVALEN_SYSTEMD_UNITDIR "" CACHE PATH
    "Folder of the systemd unit (empty: chosen from the install prefix)")
set(_unitdir "${MORVALEN_SYSTEMD_UNITDIR}")
if(NOT _unitdir AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(_unitdir systemd systemdsystemunitdir)
endif()
if(NOT _unitdir)
  set(_unitdir lib/systemd/system)
endif()

# The unit names the installed program, so it is made when installing: the
# prefix may be given only then (cmake --install --prefix, CPack).
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(_sbindir "${CMAKE_INSTALL_SBINDIR}")
else()
  set(_sbindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
if(IS_ABSOLUTE "${MORVALEN_INSTALL_DATADIR}")
  set(_datadir "${MORVALEN_INSTALL_DATADIR}")
else()
  set(_datadir "\${CMAKE_INSTALL_PREFIX}/${MORVALEN_INSTALL_DATADIR}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/share/systemd/morvalend.service.in
               ${CMAKE_BINARY_DIR}/systemd/morvalend.service.in COPYONLY)

# Man pages carry the version; installed compressed, as Debian wants them.
set(_man_pages morvalend.8 morvalenctl.8 morvalen.1 morvalen-settings.5)
set(_man_outputs)
foreach(_page ${_man_pages})
  configure_file(${CMAKE_SOURCE_DIR}/share/man/${_page}.in ${CMAKE_BINARY_DIR}/man/${_page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${_page}.gz
    COMMAND sh -c "gzip -9n < '${_page}' > '${_page}.gz'"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/man
    DEPENDS ${CMAKE_BINARY_DIR}/man/${_page}
    VERBATIM)
  list(APPEND _man_outputs ${CMAKE_BINARY_DIR}/man/${_page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_man_outputs})

# Debian's changelog of a native package, compressed the same way.
configure_file(${CMAKE_SOURCE_DIR}/share/doc/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND sh -c "gzip -9n < changelog > changelog.gz"
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/doc
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)

# ---- server -----------------------------------------------------------------
install(TARGETS morvalend morvalenctl RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/public_html ${CMAKE_SOURCE_DIR}/share/system_html
        DESTINATION ${MORVALEN_INSTALL_DATADIR} COMPONENT server)
if(IS_ABSOLUTE "${_unitdir}")
  set(_unitdest "${_unitdir}")
else()
  set(_unitdest "\${CMAKE_INSTALL_PREFIX}/${_unitdir}")
endif()
# One made unit per destination: installs into other trees may run at once.
install(CODE "
  set(MORVALEND_INSTALL_PATH \"${_sbindir}/morvalend\")
  set(MORVALEN_FIRST_SETTINGS \"${_datadir}/first-setting.ini\")
  string(MD5 _mv_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(_mv_unit \"${CMAKE_BINARY_DIR}/systemd/\${_mv_key}/morvalend.service\")
  configure_file(\"${CMAKE_BINARY_DIR}/systemd/morvalend.service.in\" \"\${_mv_unit}\" @ONLY)
  file(INSTALL DESTINATION \"${_unitdest}\" TYPE FILE FILES \"\${_mv_unit}\")
  file(REMOVE_RECURSE \"${CMAKE_BINARY_DIR}/systemd/\${_mv_key}\")" COMPONENT server)
# The service's first settings file (ExecStartPre copies it) and the
# rotation of its logs under /var/log/morvalen.
install(FILES ${CMAKE_SOURCE_DIR}/share/debian/first-setting.ini
        DESTINATION ${MORVALEN_INSTALL_DATADIR} COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/share/debian/logrotate
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME morvalen COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/man/morvalend.8.gz ${CMAKE_BINARY_DIR}/man/morvalenctl.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/man/morvalen-settings.5.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/share/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/morvalend COMPONENT server)

# ---- gui ----------------------------------------------------------------------
if(TARGET morvalen)
  install(TARGETS morvalen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
  install(FILES ${CMAKE_BINARY_DIR}/man/morvalen.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
  install(FILES ${CMAKE_SOURCE_DIR}/share/morvalen.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
  install(FILES ${CMAKE_SOURCE_DIR}/share/icons/morvalen-256.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
          RENAME morvalen.png COMPONENT gui)
  install(FILES ${CMAKE_SOURCE_DIR}/share/icons/morvalen.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps COMPONENT gui)
  install(FILES ${CMAKE_SOURCE_DIR}/share/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/morvalen COMPONENT gui)
endif()
