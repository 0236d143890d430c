#pragma once

#include <functional>

namespace framework {
// Runs a window's handler so that no exception leaves a slot: an EPellimoreError
// or any other std::exception is shown as an error message through the data
// module's user interface. Returns false when the handler failed.
bool safeCall(const std::function<void()> &handler);
} // namespace framework
