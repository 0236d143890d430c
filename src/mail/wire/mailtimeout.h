#pragma once

// Every wait of a mail session ends after this long without progress.
constexpr int kMailTimeoutMs = 30000;
