#pragma once
// Catalogue environments for tests: the real settings files of the build with chosen codecs and
// screens, so that every branch of the catalogue can be reached on any machine.

#include "OutputDefaults.h"
#include "SavedSettings.h"

#include <QSet>

#include <atomic>

namespace catalogue_test {

struct Machine {
    QSet<OSType> compressors;              // what exists; sessions can be made for all of them
    QList<QRectF> screens{QRectF(0, 0, 1440, 900)};
    std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
};

// Settings files this platform cannot make (Apple Intermediate, DV) are read as the H.264 ones.
inline OutputDefaultsEnvironment environmentFor(const Machine& machine)
{
    OutputDefaultsEnvironment env = OutputDefaultsEnvironment::system();
    env.cache = OutputDefaultsEnvironment::newSettingsCache(); // shared by this machine's catalogues only
    env.compressorExists = [c = machine.compressors](OSType t) { return c.contains(t); };
    env.canMakeSession = [c = machine.compressors](OSType t) { return c.contains(t); };
    env.screenFrames = [s = machine.screens] { return s; };
    const auto system = OutputDefaultsEnvironment::system().loadSettings;
    env.loadSettings = [system, loads = machine.loads](const QString& name, bool video) -> CodingPtr {
        ++*loads;
        try {
            return system(name, video);
        } catch (...) {
            return system(video ? QStringLiteral("H264") : QStringLiteral("AAC-Stereo44"), video);
        }
    };
    return env;
}

inline QStringList titles(const QVariantList& items)
{
    QStringList out;
    for (const QVariant& v : items) {
        const QVariantMap m = v.toMap();
        out.append(m.isEmpty() ? QStringLiteral("-") : m.value(QStringLiteral("name")).toString());
    }
    return out;
}

inline QVariantList itemsOf(const QVariantList& list, const QString& submenu)
{
    for (const QVariant& v : list) {
        if (v.toMap().value(QStringLiteral("name")).toString() == submenu)
            return v.toMap().value(QStringLiteral("items")).toList();
    }
    return {};
}

inline QSizeF stateSize(const QVariant& item, const QString& key)
{
    return item.toMap().value(QStringLiteral("state")).toMap().value(key).toSizeF();
}

} // namespace catalogue_test
