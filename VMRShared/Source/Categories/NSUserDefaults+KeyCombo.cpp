/*
 * Writes a shortcut's default into a map, replacing an entry already under its key.
 */
#include "NSUserDefaults+KeyCombo.h"

namespace NSUserDefaultsKeyCombo {

QString defaultsKeyForAutosaveName(const QString& autosaveName)
{
    return QStringLiteral("ShortcutRecorder ") + autosaveName;
}

void setFactoryDefault(const KeyCombo& combo, const QString& autosaveName, QVariantMap& defaults)
{
    // The casts keep the low 16 and 32 bits; a code of -1 stays -1.
    defaults.insert(defaultsKeyForAutosaveName(autosaveName),
                    QVariantMap{{QStringLiteral("keyCode"), int(int16_t(combo.code))},
                                {QStringLiteral("modifierFlags"), uint(uint32_t(combo.flags))}});
}

} // namespace NSUserDefaultsKeyCombo
