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
