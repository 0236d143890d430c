#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QStringList>

// The ordered upgrade scripts: script k takes schema version k to k + 1.
const QStringList &qUpgradeScripts();
int qCurrentSchemaVersion();

// Brings the database to the current schema version in one transaction.
// A "duplicate column" error is ignored, so re-running a script does no harm;
// any other error rolls everything back, keeps the stored version and throws
// EPellimoreError. Returns the numbers of the scripts that ran.
QList<int> qUpgradeSchema(QSqlDatabase db);
