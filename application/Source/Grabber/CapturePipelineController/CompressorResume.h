#pragma once
// Finds the temporary movies of interrupted recordings: files named like "Demo.mov_1234" (the
// movie's name, an underscore and digits) in the temporary recording folder.

#include <QString>
#include <QStringList>

class CompressorResume {
public:
    // The candidates in the folder the "temporaryStoragePath" default names.
    QStringList incompleteMovies() const;
    // Full paths of the candidates in a folder (not recursive), in directory order.
    QStringList incompleteMovies(const QString& folder) const;
    // "Demo.mov" for ".../Demo.mov_1234"; null for any other name.
    QString extractMovieFilenameFrom(const QString& path) const;
};
