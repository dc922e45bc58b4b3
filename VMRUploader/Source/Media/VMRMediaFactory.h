#pragma once
// The hosting library as the framework's own work sees it: where new media items come from.

#include <QString>

#include <memory>

class VMRMedia;

class VMRMediaFactory {
public:
    virtual ~VMRMediaFactory() = default;
    // A new item of the library for the movie at path (an empty path: an item known only to the
    // server so far).
    virtual std::shared_ptr<VMRMedia> newMediaObject(const QString& path) = 0;
};
