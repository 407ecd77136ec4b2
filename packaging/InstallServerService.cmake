# Installs quillory-server's configuration file and systemd unit. Runs at install time, when the
# prefix is known: the files go to /etc and /usr/lib/systemd/system for the /usr prefix (the
# packages), and under the prefix otherwise, with the unit naming the paths it installed.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(sysconfdir /etc)
else()
    set(sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(QUILLORY_SERVER_BIN ${CMAKE_INSTALL_PREFIX}/${QUILLORY_BINDIR}/quillory-server)
set(QUILLORY_SERVER_CONFIG ${sysconfdir}/quillory/server.ini)
configure_file(${QUILLORY_UNIT_TEMPLATE} ${QUILLORY_GENERATED_DIR}/quillory-server.service @ONLY)

file(INSTALL ${QUILLORY_SERVER_INI} DESTINATION ${sysconfdir}/quillory
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
file(INSTALL ${QUILLORY_GENERATED_DIR}/quillory-server.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
