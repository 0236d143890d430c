#pragma once

#include <QString>

// Kept with the data module rather than with the contact lists: a password saved
// for a server list is bound to the server its connection string names
// (TSecretBinding, secretstore.h).

// A server list's connection: what DBConnectionString holds for "MySQL", "SQL Server"
// and SQLite files other than the application's database. The password is never part
// of it: it is taken from the list's Pass column when connecting.
struct TServerConnection
{
    QString provider;  // the list's DBType
    QString server;
    int port = 0;      // 0: the driver's default
    QString user;
    QString database;
    QString driver;    // "SQL Server" only: ODBC driver name or library; empty = FreeTDS

    bool operator==(const TServerConnection &o) const;
};

namespace core {
// "Provider=...;Server=...;Port=...;User=...;Database=..." (Port only when not 0,
// Driver only when set). Values holding ';', '=', quotes or outer blanks are
// written between double quotes, with inner quotes doubled.
QString serverConnectionString(const TServerConnection &connection);
// Builds the connection from the list window's inputs: provider = DBType, the port text
// read as a whole number when not empty. Throws EPellimoreError on a port that is not one.
TServerConnection serverConnection(const QString &dbType, const QString &server,
                                   const QString &port, const QString &user,
                                   const QString &database);
// Reads a string written by serverConnectionString. Keys are matched without regard to
// case; unknown keys and any password key are ignored. Throws EPellimoreError on a
// malformed string.
TServerConnection parseServerConnectionString(const QString &text);
} // namespace core
