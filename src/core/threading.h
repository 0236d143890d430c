#pragma once

#include <functional>

class QObject;

namespace core {
// Runs fn on the application's main (user-interface) thread and waits until it has
// run. Called from the main thread itself it simply runs fn. Exceptions thrown by
// fn are carried back and rethrown in the calling thread.
void runOnMainThread(const std::function<void()> &fn);

// The same on the thread context lives on (which must be running its event loop).
void runOnThreadOf(QObject *context, const std::function<void()> &fn);
} // namespace core
