#pragma once
// Whole-file replacement that a crash cannot leave half done: the bytes go to a temporary file in
// the same folder, which is synced to disk, renamed over the target, and the folder is synced so
// that the rename itself is durable. Readers see the old file or the new one, never a part; a
// process killed at any moment leaves the old file as it was (at worst a stray temporary file
// named ".objectstore-*.tmp"). Thread-safe.

#include "VMRException.h"

#include <QByteArray>
#include <QString>

namespace AtomicFile {

// The prefix of temporary files; they never contain the target's name, so that name searches in
// the folder do not find them.
inline const QString kTemporaryPrefix = QStringLiteral(".objectstore-");

// Keeps an existing file's permission bits; a new file is readable and writable by its owner only.
// False with an error of the Cocoa domain (512 unknown, 513 no permission, 640 out of space;
// the POSIX error under kErrorUnderlyingErrorKey) when nothing was replaced.
bool write(const QString& path, const QByteArray& data, VMRError* error = nullptr);

} // namespace AtomicFile
