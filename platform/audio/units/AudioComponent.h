#pragma once
// The audio units this layer has, found by their component description (type, subtype and
// manufacturer; flags are not compared), with the names that messages show.

#include "AudioUnit.h"

#include <QString>

#include <memory>

class AudioBackend;

struct AudioComponent {
    AudioComponentDescription description;
    QString manufacturerName; // "Apple"
    QString audioUnitName;    // "AUHAL", "AUVarispeed", ...
    QString componentName;    // "Apple: AUHAL"

    // nullptr when no unit matches.
    static const AudioComponent* find(const AudioComponentDescription& description);
    // A new unit of the component; device units work on the given backend (default: the
    // process's). nullptr for an unknown description.
    static std::unique_ptr<AudioUnit> instantiate(const AudioComponentDescription& description,
                                                  std::shared_ptr<AudioBackend> backend = nullptr);
};
