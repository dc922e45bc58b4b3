// The keystroke caption: what key sequences show, click words and the double-click window,
// the fade, and that no typed character reaches the log.

#include "CompositedImage.h"
#include "CompositionManagement.h"
#include "KeyboardCompositor.h"
#include "LogPackage.h"
#include "PixelBuffer.h"
#include "Logging.h"
#include "UserDefaults.h"

#include <QGlyphRun>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

class Sizes : public CompositionManagement {
public:
    QSizeF outputSize() const override { return QSizeF(1280, 720); }
    QSizeF roundedOutputSize() const override { return QSizeF(1280, 720); }
    void addCompositor(const std::shared_ptr<Compositor>&) override {}
    void removeCompositor(const std::shared_ptr<Compositor>&) override {}
};

class ClockedKeyboard : public KeyboardCompositor {
public:
    using KeyboardCompositor::KeyboardCompositor;
    double clock = 100;
    uint64_t ticks = 1;

protected:
    double now() override { return clock; }
    uint64_t hostTicks() override { return ticks; }
};

// X key symbols of the keys the cases press.
constexpr uint32_t kReturn = 0xff0d, kTab = 0xff09, kBackspace = 0xff08, kLeft = 0xff51, kF5 = 0xffc2;
constexpr uint64_t kShift = 0x20000, kCommand = 0x100000;

class KeystrokeCaption : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::standard().removeObjectForKey(QStringLiteral("alwaysShowAllModifiers"));
        UserDefaults::standard().removeObjectForKey(QStringLiteral("com.apple.mouse.doubleClickThreshold"));
    }
    void TearDown() override { SetUp(); }

    TapEvent key(uint32_t keySym, uint64_t flags = 0, uint32_t keyCode = 40)
    {
        TapEvent e;
        e.type = TapEventType::KeyDown;
        e.keySym = keySym;
        e.flags = flags;
        e.keyCode = keyCode;
        return e;
    }
    void modifiers(uint64_t flags)
    {
        TapEvent e;
        e.type = TapEventType::FlagsChanged;
        e.flags = flags;
        kb.setCurrentModifiers(&e);
    }
    void press(uint32_t keySym, uint64_t flags = 0)
    {
        const TapEvent e = key(keySym, flags);
        const QString s = KeyboardCompositor::keyStringForEvent(e);
        kb.setKeyString(s, &e, true);
        kb.setKeyString(s, &e, false);
    }
    void click(TapEventType type)
    {
        TapEvent e;
        e.type = type;
        kb.mouseClicked(&e);
    }

    // Whether the default font, or a font Qt falls back to, has a glyph for the text.
    static bool drawn(const QString& text)
    {
        QTextLayout layout(text, QFont());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        bool all = !runs.isEmpty();
        for (const QGlyphRun& run : runs)
            all = all && !run.glyphIndexes().contains(0);
        return all;
    }

    Sizes sizes;
    ClockedKeyboard kb{&sizes};
};

// A chord keeps every modifier held when its key went down, whichever is let go first: the
// events as the desktop's tap delivers them (each key's flags are those held at that moment).
// Frame: a frame is drawn while nothing is shown yet (a modifier held a moment, as shortcuts are
// typed).
TEST_F(KeystrokeCaption, AChordKeepsTheModifiersHeldWhenItsKeyWentDown)
{
    constexpr uint64_t kControl = 0x40000;
    enum Step { CtrlDown, ShiftDown, KeyDown, KeyUp, CtrlUp, ShiftUp, Frame };
    CompositedImage image(1152, 80, 5, true);
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* caption;
    };
    const Case cases[] = {
        {"key, then control, then shift let go", {CtrlDown, ShiftDown, KeyDown, KeyUp, CtrlUp, ShiftUp}, " \u2303\u21E7A"},
        {"key, then shift, then control let go", {CtrlDown, ShiftDown, KeyDown, KeyUp, ShiftUp, CtrlUp}, " \u2303\u21E7A"},
        {"shift let go before the key", {CtrlDown, ShiftDown, KeyDown, ShiftUp, KeyUp, CtrlUp}, " \u2303\u21E7A"},
        {"shift pressed first, let go before the key", {ShiftDown, CtrlDown, KeyDown, ShiftUp, KeyUp, CtrlUp}, " \u2303\u21E7A"},
        {"control held over frames, then the key", {CtrlDown, Frame, Frame, KeyDown, KeyUp, CtrlUp}, " \u2303a"},
        {"shift and control held over a frame, then the key", {ShiftDown, CtrlDown, Frame, KeyDown, KeyUp, CtrlUp, ShiftUp}, " \u2303\u21E7A"},
        {"shift held, control let go before the key", {ShiftDown, Frame, CtrlDown, KeyDown, CtrlUp, KeyUp, ShiftUp}, " \u2303\u21E7A"},
        {"shift held, control and the key, shift let go last", {ShiftDown, Frame, CtrlDown, KeyDown, KeyUp, CtrlUp, Frame, ShiftUp}, " \u2303\u21E7A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From nothing shown: the last caption has faded out.
        kb.clock += 10;
        kb.preRenderCallbackFrom(image);
        ASSERT_EQ(kb.stringForDisplay(), "");
        uint64_t held = 0;
        TapEvent a;
        for (Step step : c.steps) {
            switch (step) {
            case CtrlDown: modifiers(held |= kControl); break;
            case ShiftDown: modifiers(held |= kShift); break;
            case CtrlUp: modifiers(held &= ~kControl); break;
            case ShiftUp: modifiers(held &= ~kShift); break;
            case Frame: kb.preRenderCallbackFrom(image); break;
            case KeyDown:
            case KeyUp:
                a = key(held & kShift ? 'A' : 'a', held);
                a.type = step == KeyDown ? TapEventType::KeyDown : TapEventType::KeyUp;
                kb.setKeyString(KeyboardCompositor::keyStringForEvent(a), &a, step == KeyDown);
                break;
            }
        }
        EXPECT_EQ(kb.stringForDisplay(), QString::fromUtf8(c.caption));
    }
}

TEST_F(KeystrokeCaption, SizeAndPlaneFollowTheOutput)
{
    EXPECT_EQ(kb.size(), QSizeF(1152, 80));
    EXPECT_TRUE(kb.onOutput());
    EXPECT_EQ(kb.order(), 5);
}

TEST_F(KeystrokeCaption, KeySequencesAndWhatTheyShow)
{
    press('h');
    press('i');
    EXPECT_EQ(kb.stringForDisplay(), "hi");
    EXPECT_EQ(kb.startTimeOfKeySequence(), 0u); // all keys released

    // Command-Shift-S, released, then x: a space before the group with symbols, none before x.
    kb.collectedSoFar().clear();
    modifiers(kCommand | kShift);
    press('S', kCommand | kShift);
    modifiers(0);
    press('x');
    EXPECT_EQ(kb.stringForDisplay(), QString::fromUtf8(" \u2318\u21E7Sx"));

    // Delete after the finished group ⌘S removes the S and then the command symbol.
    kb.collectedSoFar().clear();
    modifiers(kCommand);
    press('s', kCommand);
    modifiers(0);
    EXPECT_EQ(kb.stringForDisplay(), QString::fromUtf8(" \u2318s"));
    press(kBackspace);
    EXPECT_EQ(kb.stringForDisplay(), " ");

    // Shift-a alone: a capital A, no shift symbol. Tab then Space: three spaces and one.
    kb.collectedSoFar().clear();
    modifiers(kShift);
    press('a', kShift);
    modifiers(0);
    press(kTab);
    press(' ');
    EXPECT_EQ(kb.stringForDisplay(), "A    ");

    // Keys without characters get their names.
    kb.collectedSoFar().clear();
    press(kLeft);
    press(kF5);
    EXPECT_EQ(kb.stringForDisplay(), QString::fromUtf8("\u2190F5"));

    // Releasing Return: the next key starts a new caption.
    press(kReturn);
    press('z');
    EXPECT_EQ(kb.stringForDisplay(), "z");
}

TEST_F(KeystrokeCaption, HeldModifiersShowOnlyWhenAllModifiersAreShown)
{
    modifiers(kCommand);
    EXPECT_EQ(kb.stringForDisplay(), "");
    UserDefaults::standard().setBool(QStringLiteral("alwaysShowAllModifiers"), true);
    modifiers(kCommand);
    EXPECT_EQ(kb.stringForDisplay(), QString::fromUtf8(" \u2318"));
    modifiers(0);
    press(kTab);
    press(' ');
    // Each key's symbol where the caption's font (or its fallbacks) draws it, else its name.
    const QString tab = drawn(QStringLiteral("\u21E5")) ? QStringLiteral("\u21E5") : QStringLiteral("Tab");
    const QString space = drawn(QStringLiteral("\u2420")) ? QStringLiteral("\u2420") : QStringLiteral("Space");
    EXPECT_EQ(kb.stringForDisplay(), tab + space);
}

// A click, keys, a click: the caption reads them in that order. A modifier pressed and let go
// alone leaves no key sequence to cut from a recording's end.
TEST_F(KeystrokeCaption, ClicksKeysAndLoneModifiersInTheOrderDone)
{
    click(TapEventType::RightMouseDown);
    press('h');
    press('i');
    click(TapEventType::LeftMouseDown);
    EXPECT_EQ(kb.stringForDisplay(), "<Right Click>hi<Left Click>");

    modifiers(kEventFlagControl);
    EXPECT_NE(kb.startOfHeldKeySequence(), 0u);
    modifiers(0);
    EXPECT_EQ(kb.startTimeOfKeySequence(), 0u);
    EXPECT_EQ(kb.startOfHeldKeySequence(), 0u);
}

TEST_F(KeystrokeCaption, ClicksCountWithinTheDoubleClickInterval)
{
    UserDefaults::standard().setObject(QStringLiteral("com.apple.mouse.doubleClickThreshold"), 0.5);
    click(TapEventType::LeftMouseDown);
    EXPECT_EQ(kb.mouseClicks().keys(), "<Left Click>");
    kb.clock += 0.3;
    click(TapEventType::LeftMouseDown);
    EXPECT_EQ(kb.mouseClicks().keys(), "<Dbl Left Click>");
    kb.clock += 1.0;
    click(TapEventType::LeftMouseDown);
    EXPECT_EQ(kb.mouseClicks().keys(), "<Left Click>");
    kb.clock += 0.1;
    click(TapEventType::RightMouseDown);
    EXPECT_EQ(kb.mouseClicks().keys(), "<Right Click>");

    EXPECT_DOUBLE_EQ(Keypresses::clampedDoubleClickInterval(0.1), 0.2);
    EXPECT_DOUBLE_EQ(Keypresses::clampedDoubleClickInterval(2.0), 0.75);
    EXPECT_DOUBLE_EQ(Keypresses::clampedDoubleClickInterval(std::nullopt), 0.457);
}

TEST_F(KeystrokeCaption, TheCaptionStaysTwoSecondsThenFadesAndClears)
{
    CompositedImage image(1152, 80, 5, true);
    press('h');
    press('i');
    kb.preRenderCallbackFrom(image);
    EXPECT_FLOAT_EQ(kb.alpha(), 0.9f);
    EXPECT_FALSE(kb.changed());
    // The text is drawn: the box is dark grey with light text somewhere in it.
    const QImage drawn(static_cast<const uchar*>(image.pixelBuffer().baseAddress()), 1152, 80,
                       int(image.pixelBuffer().bytesPerRow()), QImage::Format_ARGB32_Premultiplied);
    EXPECT_GT(qAlpha(drawn.pixel(576, 40)), 0);
    EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0); // the rounded corner

    kb.clock += 2.0;
    kb.preRenderCallbackFrom(image);
    EXPECT_FLOAT_EQ(kb.alpha(), 0.9f);
    kb.clock += 0.5;
    kb.preRenderCallbackFrom(image);
    EXPECT_NEAR(kb.alpha(), 0.4f, 1e-4);
    kb.clock += 0.5;
    kb.preRenderCallbackFrom(image);
    EXPECT_FLOAT_EQ(kb.alpha(), 0.0f);
    EXPECT_FALSE(kb.lastTimeSet().has_value());
    EXPECT_EQ(kb.stringForDisplay(), "");
    EXPECT_EQ(kb.startTimeOfKeySequence(), 0u);
    // Centred, near the bottom.
    EXPECT_EQ(image.current()->placement().topLeft(), QPointF(640 - 576, 24));
}

TEST_F(KeystrokeCaption, ATooLongCaptionShowsItsEnd)
{
    for (int i = 0; i < 200; ++i)
        press('w');
    press('q');
    const QString s = kb.stringForDisplay();
    EXPECT_TRUE(s.startsWith("...")) << s.toStdString();
    EXPECT_TRUE(s.endsWith("wq"));
    EXPECT_LT(s.size(), 200);
}

// Collects the messages the logging package writes while the test runs.
struct Collector : LogOutput {
    std::mutex lock;
    QStringList lines;
    bool on = true;
    void write(const QString& line, int) override
    {
        std::lock_guard g(lock);
        if (on)
            lines << line;
    }
};

TEST_F(KeystrokeCaption, TypedCharactersNeverReachTheLog)
{
    Logging::setUpIfNeeded();
    auto collector = std::make_shared<Collector>();
    LogPackage::shared().addOutput(collector);
    const bool wasEnabled = vmr_loggingEnabled;
    const int wasLevel = applicationLogLevel;
    vmr_loggingEnabled = true;
    applicationLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;

    for (char c : std::string("zqjx"))
        press(uint32_t(c));
    press(kReturn);
    LogPackage::shared().flush();
    vmr_loggingEnabled = wasEnabled;
    applicationLogLevel = wasLevel;
    std::lock_guard g(collector->lock);
    collector->on = false;
    int keyLines = 0;
    for (const QString& line : collector->lines) {
        if (line.contains("Key down") || line.contains("Key up"))
            ++keyLines;
        for (QChar c : QStringLiteral("zqjx"))
            EXPECT_FALSE(line.contains(c)) << line.toStdString();
    }
    EXPECT_EQ(keyLines, 2); // Return, down and up: its code only
}

} // namespace
