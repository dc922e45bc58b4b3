#pragma once
// The temporary movies that capture sessions of this process are recording into. The search for
// movies an earlier run left behind passes over them: a recording that is still going on is not
// a leftover to be completed. Any thread.

#include <QString>

namespace LiveTemporaryMovies {
void add(const QString& path);
void remove(const QString& path);
bool contains(const QString& path);
} // namespace LiveTemporaryMovies
