#pragma once
// A dropped movie travels with the ticket as a text file that describes it, not as the movie:
// "meta-<movie file name>.txt", made in a private folder of its own (mkdtemp, mode 0700) and
// deleted with the extractor.

#include <QString>
#include <QVariantMap>

class MovieFileMetaExtract {
public:
    // Opens the movie and writes the attribute file; on failure logs "failed to load up meta
    // data for movie path : %@" and fileWithFormattedText() is empty.
    explicit MovieFileMetaExtract(const QString& moviePath);
    ~MovieFileMetaExtract(); // deletes the attribute file and its folder
    MovieFileMetaExtract(const MovieFileMetaExtract&) = delete;
    MovieFileMetaExtract& operator=(const MovieFileMetaExtract&) = delete;

    QString fileWithFormattedText() const { return metaPath_; }
    QString originalPath() const { return originalPath_; }
    // One "%45s: %@\n" line.
    static QString formattedContentForKey(const QString& key, const QString& value);
    // True when the file has a movie extension, opens as a movie and has attributes.
    static bool validMoviePath(const QString& path);

private:
    bool createFilesForUpload(const QVariantMap& attributes, long long durationValue, int timeScale);

    QString originalPath_;
    QString metaPath_;
    QString folder_;
};
