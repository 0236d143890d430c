/*
 * Runs a handler and turns any exception it throws into an error message, shown by the data module
 * when one exists and otherwise written to the warning log.
 */
#include "safecall.h"

#include "core/datamodule.h"
#include "core/errors.h"

#include <QDebug>

namespace {

void showError(const QString &text)
{
    if (TDataModuleMain *dm = core::dataModuleMain())
        dm->ShowMessage(TMsgKind::Error, text);
    else
        qWarning().noquote() << text;
}

}  // namespace

bool framework::safeCall(const std::function<void()> &handler)
{
    try {
        handler();
        return true;
    } catch (const EPellimoreError &e) {
        showError(e.message());
    } catch (const std::exception &e) {
        showError(QString::fromUtf8(e.what()));
    } catch (...) {
        showError(QStringLiteral("Error inesperado."));
    }
    return false;
}
