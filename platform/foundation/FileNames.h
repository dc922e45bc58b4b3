#pragma once
// File names at the file system's limits: how long a name a folder takes, and a name cut to fit.

#include <QString>

namespace FileNames {

// The longest file name, in bytes, that the folder's file system takes (asked of the nearest
// folder that exists; 255 where none can be asked).
int limitIn(const QString& folder);

// The name cut to at most that many bytes of its file-system encoding, on a character boundary
// (a letter keeps its combining marks); unchanged when it fits, empty when nothing fits.
QString fitting(const QString& name, int bytes);

// Bytes of the name in the file system's encoding.
int bytesOf(const QString& name);

} // namespace FileNames
