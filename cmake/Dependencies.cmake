find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Sql Network Test Charts)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_program(SQLITE3_EXECUTABLE sqlite3 REQUIRED)
# The campaign editor's HTML editor: a Chromium page driven through a web channel.
find_package(Qt6 REQUIRED COMPONENTS WebEngineWidgets WebChannel)
