# The Debian packages, one per install component: quillory (the program) and quillory-server.
# Built from the existing build tree (cpack only installs and archives what is built):
#   cmake --build build --target package        or        cpack -G DEB --config build/CPackConfig.cmake
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillory)
set(CPACK_PACKAGE_VENDOR Quillory)
set(CPACK_PACKAGE_VERSION ${QUILLORY_RELEASE_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLORY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUILLORY_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from the libraries the binaries link (dpkg-shlibdeps); the program's own libraries live
# in its private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${QUILLORY_INSTALL_PROGRAM_DIR})

set(CPACK_COMPONENTS_ALL)
if(TARGET quillory)
    list(APPEND CPACK_COMPONENTS_ALL program)
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME quillory)
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
    # What the binaries do not name but load at run time: the QML modules of the screens, Qt's
    # image format plug-ins (WebP pictures copied to the clipboard), and libsecret, through which
    # qtkeychain reaches the desktop's secret store.
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS
        "qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, qml6-module-qtquick-dialogs, qml6-module-qt-labs-folderlistmodel, qt6-image-formats-plugins, libsecret-1-0")
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-utils")
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS quillory-server)
    set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
        "clipboard sync across one person's computers
Quillory keeps one person's clipboard in step across their computers. Press
Paste and the text on the clipboard goes to the cloud store, encrypted on this
computer (a long press sends a file instead); press Copy on another computer
and it comes back onto the clipboard. The Recent tab lists, copies and deletes
pastes; Settings shows storage, quota and the account actions.
.
The cloud store speaks the Firebase REST protocols; quillory-server serves
them on one machine or self-hosted.")
endif()

if(TARGET quillory-server)
    list(APPEND CPACK_COMPONENTS_ALL server)
    set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quillory-server)
    set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
    # adduser: the service's system user, made by postinst.
    set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
    set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
        ${CMAKE_CURRENT_SOURCE_DIR}/debian/quillory-server/postinst
        ${CMAKE_CURRENT_SOURCE_DIR}/debian/quillory-server/prerm
        ${CMAKE_CURRENT_SOURCE_DIR}/debian/quillory-server/postrm
        ${CMAKE_CURRENT_SOURCE_DIR}/debian/quillory-server/conffiles)
    set(CPACK_COMPONENT_SERVER_DESCRIPTION
        "cloud side of Quillory: accounts, documents, files and functions
quillory-server serves what Quillory needs from the cloud in one process, in
the path layout of the Firebase REST services: accounts, settings and paste
documents, stored files and the seven cloud functions, with SQLite and a folder
of files. It runs as a systemd service (quillory-server.service) with its
configuration in /etc/quillory/server.ini.")
endif()

include(CPack)
