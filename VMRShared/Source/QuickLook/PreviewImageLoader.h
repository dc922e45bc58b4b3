#pragma once
// What the preview panel shows for a file: a picture as it is, a movie as its poster frame
// (decoded by the movie layer). Any thread.

#include <QImage>
#include <QString>
#include <QUrl>

class PreviewImageLoader {
public:
    // Null, with a reason in *error, for files that are neither a picture nor a movie with video.
    static QImage imageForURL(const QUrl& url, QString* error = nullptr);
    static QImage movieFrame(const QString& path, QString* error = nullptr);
};
