/*
 * Looks up the display text of a special key in a fixed table keyed by virtual key code. Some keys
 * have words, others a single Unicode symbol.
 */
#include "SRKeyCodeTransformer+VMRAdditions.h"

#include <QHash>

namespace SRKeyCodeTransformerVMRAdditions {

QString specialStringForCode(uint16_t code)
{
    // Built once, on the first call, and only read afterwards, so concurrent callers can share it.
    // The codes follow no order that could be computed (F1 is 122, F2 is 120), so each key needs
    // its own entry. Help is a question mark followed by a combining enclosing circle, two
    // characters drawn as one.
    static const QHash<uint16_t, QString> names = {
        {122, QStringLiteral("F1")},  {120, QStringLiteral("F2")},  {99, QStringLiteral("F3")},
        {118, QStringLiteral("F4")},  {96, QStringLiteral("F5")},   {97, QStringLiteral("F6")},
        {98, QStringLiteral("F7")},   {100, QStringLiteral("F8")},  {101, QStringLiteral("F9")},
        {109, QStringLiteral("F10")}, {103, QStringLiteral("F11")}, {111, QStringLiteral("F12")},
        {105, QStringLiteral("F13")}, {107, QStringLiteral("F14")}, {113, QStringLiteral("F15")},
        {106, QStringLiteral("F16")}, {64, QStringLiteral("F17")},  {79, QStringLiteral("F18")},
        {80, QStringLiteral("F19")},  {49, QStringLiteral("Space")},
        {51, QString(QChar(0x232B))},  // delete backwards
        {117, QString(QChar(0x2326))}, // delete forwards
        {71, QString(QChar(0x2327))},  // clear
        {123, QString(QChar(0x2190))}, {124, QString(QChar(0x2192))},
        {126, QString(QChar(0x2191))}, {125, QString(QChar(0x2193))},
        {115, QString(QChar(0x2196))}, // home
        {119, QString(QChar(0x2198))}, // end
        {116, QString(QChar(0x21DE))}, // page up
        {121, QString(QChar(0x21DF))}, // page down
        {53, QString(QChar(0x238B))},  // escape
        {36, QString(QChar(0x21A9))},  // return
        {76, QString(QChar(0x2305))},  // enter
        {48, QString(QChar(0x21E5))},  // tab
        {114, QStringLiteral("?") + QChar(0x20DD)}, // help
    };
    // A code without an entry gives a default-constructed, hence null, string.
    return names.value(code);
}

} // namespace SRKeyCodeTransformerVMRAdditions
