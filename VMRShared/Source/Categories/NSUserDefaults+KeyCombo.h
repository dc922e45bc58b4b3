#pragma once
// Factory defaults for keyboard shortcuts, in the form the shortcut recorder control reads:
// under "ShortcutRecorder <autosave name>", {"keyCode": 16-bit signed, "modifierFlags": 32-bit
// unsigned}. Any thread.

#include <QString>
#include <QVariantMap>

#include <cstdint>

namespace NSUserDefaultsKeyCombo {

struct KeyCombo {
    uint64_t flags = 0; // keyboard modifier bits
    int64_t code = -1;  // virtual key code
};

QString defaultsKeyForAutosaveName(const QString& autosaveName);
// Sets the combination into `defaults` (which the caller registers).
void setFactoryDefault(const KeyCombo& combo, const QString& autosaveName, QVariantMap& defaults);

} // namespace NSUserDefaultsKeyCombo
