// Key places and what they type on a layout, and the modifier names of stored combinations.

#include "EventTap.h"
#include "GlobalHotKeys.h"
#include "KeyboardLayout.h"

#include <QKeySequence>

#include <gtest/gtest.h>

// The number is a place on the keyboard, not a character: place 18 types "1" on us and "&" on fr.
// A qtKey of 0 marks a place with no key, as in the last row, while F1 and Up are real keys that
// type no text.
TEST(KeyboardLayout, EachPlaceTypesWhatTheLayoutPutsThere)
{
    const struct {
        const char* layout;
        int virtualKey;
        const char* text;
        int qtKey;
    } cases[] = {
        {"us", 18, "1", Qt::Key_1},       {"us", 19, "2", Qt::Key_2},         {"us", 47, ".", Qt::Key_Period},
        {"us", 42, "\\", Qt::Key_Backslash}, {"us", 27, "-", Qt::Key_Minus},  {"us", 8, "c", Qt::Key_C},
        {"us", 36, "\r", Qt::Key_Return}, {"us", 76, "\r", Qt::Key_Enter},    {"us", 53, "\x1b", Qt::Key_Escape},
        {"us", 49, " ", Qt::Key_Space},   {"us", 122, "", Qt::Key_F1},        {"us", 126, "", Qt::Key_Up},
        {"de", 6, "y", Qt::Key_Y},        {"de", 16, "z", Qt::Key_Z},         {"de", 27, "\u00df", Qt::Key_ssharp},
        {"fr", 18, "&", Qt::Key_Ampersand}, {"fr", 12, "a", Qt::Key_A},
        {"us", -1, "", 0},                {"us", 52, "", 0},                  {"us", 300, "", 0},
    };
    for (const auto& c : cases) {
        QString why;
        const auto layout = KeyboardLayout::fromNames(QString::fromLatin1(c.layout), {}, &why);
        // Ends the test at once, since the checks below dereference the layout.
        ASSERT_TRUE(layout) << why.toStdString();
        const QString where = QStringLiteral("%1 %2").arg(QLatin1String(c.layout)).arg(c.virtualKey);
        EXPECT_EQ(layout->characterForVirtualKey(c.virtualKey), QString::fromUtf8(c.text)) << where.toStdString();
        // Tells apart keys that type the same text: places 36 and 76 both give a carriage return,
        // but one is Return and the other Enter.
        EXPECT_EQ(KeyboardLayout::qtKeyForKeySym(layout->keySymForVirtualKey(c.virtualKey)), c.qtKey) << where.toStdString();
        EXPECT_EQ(layout->keyCodeForVirtualKey(c.virtualKey) != 0, c.qtKey != 0) << where.toStdString();
    }
    // Shifted or not, a letter is the same key.
    EXPECT_EQ(KeyboardLayout::lowerKeySym('C'), uint32_t('c'));
    // A fresh string, so the text found in it afterwards can only come from the failed load.
    QString why;
    EXPECT_FALSE(KeyboardLayout::fromNames(QStringLiteral("no-such-layout"), {}, &why));
    EXPECT_FALSE(why.isEmpty());
}

TEST(KeyboardLayout, StoredModifiersNameTheDesktopsKeys)
{
    // Control and Command trade places when stored: a tapped Control is stored as kCommand and
    // becomes Qt::CTRL, and a tapped Command ends as Qt::META. The row with 0x120000 fixes the
    // stored bits themselves, not just the names. Caps Lock leaves nothing behind.
    const struct {
        uint64_t tap;
        uint32_t stored;
        int qt;
    } cases[] = {
        {kEventFlagControl, HotKeyFlags::kCommand, Qt::CTRL},
        {kEventFlagCommand, HotKeyFlags::kControl, Qt::META},
        {kEventFlagAlternate, HotKeyFlags::kOption, Qt::ALT},
        {kEventFlagShift | kEventFlagControl, 0x120000, Qt::SHIFT | Qt::CTRL},
        {kEventFlagAlphaShift, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HotKeyFlags::fromTapFlags(c.tap), c.stored) << std::hex << c.tap;
        // Starts from the table's stored value, not from the result above, so one wrong conversion
        // does not hide the other.
        EXPECT_EQ(HotKeyFlags::qtModifiers(c.stored), c.qt) << std::hex << c.stored;
    }
}
