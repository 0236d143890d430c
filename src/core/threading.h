#pragma once

#include <functional>

// Runs fn on the application's main (user-interface) thread and waits until it has
// run. Called from the main thread itself it simply runs fn. Exceptions thrown by
// fn are carried back and rethrown in the calling thread.
void qRunOnMainThread(const std::function<void()> &fn);
