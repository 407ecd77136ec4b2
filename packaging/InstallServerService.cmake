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

# Installed readable by all, as it holds only defaults; the package's postinst narrows it to the
# service's group, as anyone setting it up by hand should once it holds a password.
file(INSTALL ${QUILLORY_SERVER_INI} DESTINATION ${sysconfdir}/quillory)
file(INSTALL ${QUILLORY_GENERATED_DIR}/quillory-server.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
