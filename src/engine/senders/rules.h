#pragma once

#include <QString>

namespace engine {
// True when the text holds an "@" and a "." anywhere: the only check an address
// gets before it is sent to.
bool looksLikeEmail(const QString &text);

// True when some line of words occurs in subject, both upper-cased in the letters
// a to z only (accented letters must match exactly). Empty lines never match;
// lines are not trimmed (a CR before the line break is not part of the word).
bool containsAnyWord(const QString &subject, const QString &words);
} // namespace engine
