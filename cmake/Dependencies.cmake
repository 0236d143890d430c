find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Sql Network Test Charts)
# Passwords in the desktop's password store (Debian: qtkeychain-qt6-dev); on Linux
# the store is looked for on the session bus first.
find_package(Qt6Keychain REQUIRED)
if(UNIX AND NOT APPLE)
  find_package(Qt6 REQUIRED COMPONENTS DBus)
endif()
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_program(SQLITE3_EXECUTABLE sqlite3 REQUIRED)
# The campaign editor's HTML editor: a Chromium page driven through a web channel.
find_package(Qt6 REQUIRED COMPONENTS WebEngineWidgets WebChannel)
# Signing in to mail providers with OAuth 2.0 (Debian: qt6-networkauth-dev).
find_package(Qt6 REQUIRED COMPONENTS NetworkAuth)
# The project registers no application with the providers: a packager who has
# one builds its client identifiers in as the defaults of the account window.
set(PELLIMORE_MICROSOFT_CLIENT_ID "" CACHE STRING "Default OAuth 2.0 client ID for Microsoft 365 / Outlook.com accounts")
set(PELLIMORE_GOOGLE_CLIENT_ID "" CACHE STRING "Default OAuth 2.0 client ID for Google accounts")
set(PELLIMORE_GOOGLE_CLIENT_SECRET "" CACHE STRING "The client secret that Google gives with that desktop client ID")

# Every library the project uses is found here; the folders' CMakeLists.txt only
# link the targets and variables below.
# Mail (src/mail): vmime, and GnuTLS itself for the certificate chains.
pkg_check_modules(VMIME REQUIRED IMPORTED_TARGET GLOBAL vmime)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)
# Contact lists (src/engine/lists): Access files through mdbtools (in the helper
# program of src/mdbread), Excel workbooks through freexl and libzip, MySQL and
# MariaDB servers through the client library.
pkg_check_modules(LIBMDB REQUIRED IMPORTED_TARGET GLOBAL libmdb)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET GLOBAL freexl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET GLOBAL libmariadb)
# The phone link (src/engine/phone): Google's libphonenumber (Debian's
# libphonenumber-dev has no CMake or pkg-config files).
find_path(PHONENUMBER_INCLUDE_DIR phonenumbers/phonenumberutil.h REQUIRED)
find_library(PHONENUMBER_LIBRARY phonenumber REQUIRED)
# The tests' keyring session (tests/support) tells GLib's bus connection not to
# end the process with the bus (libglib2.0-dev, scripts/packages-test.txt).
if(PELLIMORE_TESTS)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
endif()
