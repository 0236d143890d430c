# Installation and the Debian package.
#
#   cmake --build build --target package      ->  build/pellimore_<version>_amd64.deb
#
# The package is made by CPack's DEB generator from the same install rules that
# `cmake --install` follows, so there is one build system and no debian/ folder to
# keep in step with it. What goes where:
#
#   bin/pellimore                          the program
#   lib/pellimore/pellimore-mdbread        its Access reader (a helper, not for users)
#   share/pellimore/DB.sqlite, Ayuda.pdf   the template database and the help
#   share/applications, metainfo, icons    menu entry, AppStream data, icon
#   share/man, share/doc/pellimore         manual pages, copyright, changelog
#
# The program finds these from its own folder (../share/pellimore, ../lib/pellimore:
# src/core/applocation.h), so the folder names below are fixed, whatever the
# GNUInstallDirs variables say, and any prefix works.

set(PELLIMORE_HOMEPAGE "https://pellimore.example.org" CACHE STRING
    "Project home page, named by the package, the AppStream data and the copyright file")
set(PELLIMORE_SCREENSHOTS_URL "${PELLIMORE_HOMEPAGE}/screenshots" CACHE STRING
    "Where the home page publishes docs/screenshots")
set(PELLIMORE_MAINTAINER "Pellimore developers <pellimore@example.org>")
# The date of the release PROJECT_VERSION, as the AppStream data states it.
set(PELLIMORE_RELEASE_DATE "2026-12-14")

set(pkg ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg})

# The changelog's latest entry is the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^pellimore \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${changelog_head}\", not version ${PROJECT_VERSION}")
endif()

# --- Files made at configure time ----------------------------------------------
configure_file(${PROJECT_SOURCE_DIR}/src/app/pellimore.desktop.in ${pkg}/${PELLIMORE_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${pkg}/copyright @ONLY)

# The AppStream screenshots: pictures of docs/screenshots, as the home page
# publishes them; the first is the default one.
set(screenshots
  "main.png|The campaigns with their state|Las campañas con su estado"
  "editor.png|Writing an e-mail campaign|Redacción de una campaña de correo"
  "cuenta-nueva.png|A new sending account|Una cuenta de envío nueva"
  "lista-nueva.png|A new contact list|Una lista de contactos nueva"
  "pairing.png|Pairing with the phone that sends the SMS texts|Emparejamiento con el teléfono que envía los SMS"
  "graficos.png|Statistics of a campaign|Estadísticas de una campaña"
  "suscripciones.png|Subscriptions and returned mail|Suscripciones y correos devueltos")
set(PELLIMORE_METAINFO_SCREENSHOTS "")
set(kind " type=\"default\"")
foreach(entry IN LISTS screenshots)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 file)
  list(GET parts 1 caption)
  list(GET parts 2 caption_es)
  set(png ${PROJECT_SOURCE_DIR}/docs/screenshots/${file})
  if(NOT EXISTS ${png})
    message(FATAL_ERROR "The AppStream data shows ${file}, which is not in docs/screenshots")
  endif()
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  file(READ ${png} size LIMIT 8 OFFSET 16 HEX)
  string(SUBSTRING "${size}" 0 8 w)
  string(SUBSTRING "${size}" 8 8 h)
  math(EXPR w "0x${w}")
  math(EXPR h "0x${h}")
  string(APPEND PELLIMORE_METAINFO_SCREENSHOTS
    "    <screenshot${kind}>\n"
    "      <caption>${caption}</caption>\n"
    "      <caption xml:lang=\"es\">${caption_es}</caption>\n"
    "      <image type=\"source\" width=\"${w}\" height=\"${h}\">${PELLIMORE_SCREENSHOTS_URL}/${file}</image>\n"
    "    </screenshot>\n")
  set(kind "")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/app/pellimore.metainfo.xml.in ${PROJECT_SOURCE_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/src/app/pellimore.metainfo.xml.in ${pkg}/${PELLIMORE_APP_ID}.metainfo.xml @ONLY)

# The help in the documentation folder points at the copy the program opens:
# nothing the program needs lives in /usr/share/doc, which may be left out.
file(MAKE_DIRECTORY ${pkg}/doc)
file(CREATE_LINK ../../pellimore/Ayuda.pdf ${pkg}/doc/Ayuda.pdf SYMBOLIC)

# --- Compressed at build time, reproducibly (no name or time in the gzip header) ---
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(compressed)
foreach(pair "packaging/changelog|changelog.gz" "packaging/pellimore.1|pellimore.1.gz"
             "packaging/pellimore.es.1|pellimore.es.1.gz")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 source)
  list(GET parts 1 output)
  add_custom_command(OUTPUT ${pkg}/${output}
    COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/${source} > ${pkg}/${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND compressed ${pkg}/${output})
endforeach()
add_custom_target(pellimore_package_files ALL DEPENDS ${compressed})

# --- Install rules ----------------------------------------------------------------
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS pellimore RUNTIME DESTINATION bin)
install(TARGETS pellimore-mdbread RUNTIME DESTINATION lib/pellimore)
install(FILES ${PELLIMORE_BASE_DB} ${PELLIMORE_HELP_PDF} DESTINATION share/pellimore PERMISSIONS ${file_mode})
install(FILES ${pkg}/${PELLIMORE_APP_ID}.desktop DESTINATION share/applications PERMISSIONS ${file_mode})
install(FILES ${pkg}/${PELLIMORE_APP_ID}.metainfo.xml DESTINATION share/metainfo PERMISSIONS ${file_mode})
install(FILES ${PROJECT_SOURCE_DIR}/src/app/pellimore.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${PELLIMORE_APP_ID}.svg PERMISSIONS ${file_mode})
install(FILES ${pkg}/pellimore.1.gz DESTINATION share/man/man1 PERMISSIONS ${file_mode})
install(FILES ${pkg}/pellimore.es.1.gz DESTINATION share/man/es/man1 RENAME pellimore.1.gz PERMISSIONS ${file_mode})
install(FILES ${pkg}/copyright ${pkg}/changelog.gz ${pkg}/doc/Ayuda.pdf DESTINATION share/doc/pellimore
        PERMISSIONS ${file_mode})

# --- The Debian package -------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellimore)
set(CPACK_PACKAGE_VENDOR "Pellimore developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELLIMORE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send e-mail and SMS campaigns to contact lists")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLIMORE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PELLIMORE_HOMEPAGE}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries the binaries link come from dpkg-shlibdeps; what the program loads
# while it runs has to be named: Qt's SVG image and icon plugins (the program's
# icon, the icon theme's pictures), Qt's Spanish translations, the Qt SQL drivers of the contact lists
# (SQLite, MySQL, ODBC), FreeTDS's ODBC driver for SQL Server lists, and libsecret,
# through which QtKeychain reaches the desktop's password store. (The HTML editor's
# helper process, libqt6webenginecore6-bin, comes with Qt WebEngine's own shlibs.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6svg6, qt6-translations-l10n, libqt6sql6-sqlite, libqt6sql6-mysql, libqt6sql6-odbc, tdsodbc, libsecret-1-0")
# SMS go out through KDE Connect; the passwords go to a password store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kdeconnect, gnome-keyring | kwalletmanager")
# Another ODBC driver a "SQL Server" list may name instead of FreeTDS.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsqliteodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
