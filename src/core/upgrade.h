#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QStringList>

namespace core {
// The ordered upgrade scripts: script k takes schema version k to k + 1.
const QStringList &upgradeScripts();
int currentSchemaVersion();

// Brings the database to the current schema version in one transaction.
// A "duplicate column" error is ignored, so re-running a script does no harm;
// any other error rolls everything back, keeps the stored version and throws
// EPellimoreError. Returns the numbers of the scripts that ran.
QList<int> upgradeSchema(QSqlDatabase db);
} // namespace core

// The monitor's key-word lists (SETTINGS.SubscribeText, UnSubscribeText,
// BounceFailed), one phrase per line. The monitor looks for them as parts of a
// subject, so they are whole phrases that everyday subjects do not contain, and
// no subscription phrase is part of an unsubscription phrase (subscriptions are
// recognised first). schema.sql installs the same lists.
struct TMonitorWords
{
    QStringList subscribe;
    QStringList unsubscribe;
    QStringList bounce;
};
namespace core {
const TMonitorWords &installedMonitorWords();
// The lists of databases installed before schema version 6; the upgrade to 6
// replaces each of them by the current one where the user has not changed it.
const TMonitorWords &formerMonitorWords();
} // namespace core

// The confirmation sent to an address that unsubscribed and asks to be
// subscribed again (SETTINGS.ConfirmSubject, ConfirmText): the defaults the
// upgrade installs, and that the monitor uses when a setting is empty. The
// text's lines are separated by "\n".
struct TConfirmationWords
{
    QString subject;
    QString text;
};
namespace core {
const TConfirmationWords &confirmationDefaults();
} // namespace core
