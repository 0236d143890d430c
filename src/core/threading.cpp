/*
 * Runs a function synchronously on the thread of a given object through a blocking queued call,
 * and carries any exception back to the caller; runOnMainThread targets the application object.
 */
#include "threading.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <exception>

void core::runOnThreadOf(QObject *context, const std::function<void()> &fn)
{
    // A blocking queued call to the current thread would deadlock, so fn runs directly.
    if (!context || QThread::currentThread() == context->thread()) {
        fn();
        return;
    }
    // Exceptions cannot cross the queued call, so they are captured and rethrown; the references
    // stay valid because the caller blocks until the lambda has run.
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        context,
        [&fn, &error] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

void core::runOnMainThread(const std::function<void()> &fn)
{
    runOnThreadOf(QCoreApplication::instance(), fn);
}
