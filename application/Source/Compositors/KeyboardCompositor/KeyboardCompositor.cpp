/*
 * Turns key, modifier and click events into a caption and paints it in a rounded box.
 * currentlyCollecting_ holds the group of keys being pressed, collectedSoFar_ the finished groups
 * and mouseClicks_ the clicks not yet written in; allKeysReleased moves the first and the last
 * into the second. captionText joins the three, and preRenderCallbackFrom works out from
 * lastTimeSet_ how opaque the box is and when the text is dropped, repainting only after a change.
 * lock_ is recursive because these methods call one another while holding it.
 */
#include "KeyboardCompositor.h"

#include "CompositedImage.h"
#include "CompositionManagement.h"
#include "HostTime.h"
#include "Log.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QTextLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <chrono>
#include <cmath>

namespace {

// Stands for any key of the table below. It lies in Unicode's private use area, so it is no
// standard character, and it is not displayed: keysPressed looks the name up again from the
// event's key symbol.
constexpr char16_t kSpecialKeyPlaceholder = 0xF700;

struct SpecialKey {
    uint32_t keySym;
    const char16_t* name;
    const char16_t* words = nullptr; // in place of a symbol that the caption's font cannot draw
};

// The keys that type no character, by their X key symbols.
const SpecialKey kSpecialKeys[] = {
    {0xffbe, u"F1"}, {0xffbf, u"F2"}, {0xffc0, u"F3"}, {0xffc1, u"F4"}, {0xffc2, u"F5"},
    {0xffc3, u"F6"}, {0xffc4, u"F7"}, {0xffc5, u"F8"}, {0xffc6, u"F9"}, {0xffc7, u"F10"},
    {0xffc8, u"F11"}, {0xffc9, u"F12"}, {0xffca, u"F13"}, {0xffcb, u"F14"}, {0xffcc, u"F15"},
    {0xffcd, u"F16"}, {0xffce, u"F17"}, {0xffcf, u"F18"}, {0xffd0, u"F19"},
    {0xffff, u"\u2326", u"Del"}, // forward delete
    {0xff0b, u"\u2327", u"Clear"},
    {0xff51, u"\u2190", u"Left"}, {0xff53, u"\u2192", u"Right"}, {0xff52, u"\u2191", u"Up"}, {0xff54, u"\u2193", u"Down"},
    {0xff50, u"\u2196", u"Home"},
    {0xff57, u"\u2198", u"End"},
    {0xff55, u"\u21DE", u"PgUp"},
    {0xff56, u"\u21DF", u"PgDn"},
    {0xff6a, u"?"},      // help
};

// Characters whose keys are actions, not text: their key codes may be logged.
bool isActionCharacter(QChar c)
{
    // The codes that keyStringForEvent makes for Return, keypad Enter, Tab, Backspace and Escape,
    // and the placeholder. Space is not among them, so its key code stays out of the log like that
    // of a letter.
    const char16_t u = c.unicode();
    return u == 13 || u == 3 || u == 9 || u == 127 || u == 27 || u == kSpecialKeyPlaceholder;
}

// Whether the font, or a font Qt falls back to for it, has a glyph for every character of the text.
bool drawable(const QFont& font, const QString& text)
{
    // The text is laid out as one line just to obtain its glyphs. Index 0 is a font's "missing
    // glyph"; a text that yields no glyphs at all counts as not drawable too.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    for (const QGlyphRun& run : runs)
        for (const quint32 glyph : run.glyphIndexes())
            if (glyph == 0)
                return false;
    return !runs.isEmpty();
}

} // namespace

KeyboardCompositor::KeyboardCompositor(CompositionManagement* manager)
    : BaseCompositor(QStringLiteral("KeyboardCompositor"))
{
    // Without a manager both sizes stay at QSizeF's invalid -1 x -1. The casts below turn that
    // into a box of 0 x 0, and the font falls back to its minimum of 1 pixel.
    QSizeF output, rounded;
    if (manager) {
        output = manager->outputSize();
        rounded = manager->roundedOutputSize();
    }
    roundedOutput_ = rounded;
    // A ninth of the output height, at most 85: an output 1080 high would give 120 and gets 85
    // with a font of 65 pixels, and one 720 high gets 80 with a font of 61.
    const int height = std::min(int(rounded.height() / 9.0), 85);
    setSize(QSizeF(int(0.9 * output.width()), height));
    setOnOutput(true);
    setOrder(5);
    setEnabled(true);
    setAlpha(1.0f);
    setAutoChangeOnResourceAllocation(false);
    font_.setPixelSize(std::max(1, int(height / 1.3)));
}

double KeyboardCompositor::now()
{
    using namespace std::chrono;
    // A steady clock, so that setting the system time neither cuts a caption short nor keeps it
    // up. The start of a key sequence is measured on the other clock, hostTicks(), and the two
    // must not be mixed.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint64_t KeyboardCompositor::hostTicks() { return vmr_useconds(); }

QString KeyboardCompositor::specialNameForKeySym(uint32_t keySym)
{
    for (const SpecialKey& k : kSpecialKeys)
        if (k.keySym == keySym)
            return QString::fromUtf16(k.name);
    return {};
}

QString KeyboardCompositor::wordsForKeySym(uint32_t keySym)
{
    for (const SpecialKey& k : kSpecialKeys)
        if (k.keySym == keySym && k.words)
            return QString::fromUtf16(k.words);
    return {};
}

QString KeyboardCompositor::symbolOrWords(const QString& symbol, const QString& words)
{
    if (words.isEmpty())
        return symbol;
    // A missing glyph would show as an empty box: the key's name reads better.
    const auto known = drawableSymbols_.constFind(symbol);
    // The answer is remembered per symbol and not per font, so whoever changes font_ after the
    // first lookup must empty drawableSymbols_ as well.
    const bool drawn = known != drawableSymbols_.cend() ? known.value() : drawableSymbols_.insert(symbol, drawable(font_, symbol)).value();
    return drawn ? symbol : words;
}

// Action keys become control characters, keys of the table become the placeholder, and the rest
// become lower-case text; setKeyString restores the capitals when Shift is held.
QString KeyboardCompositor::keyStringForEvent(const TapEvent& event)
{
    const uint32_t s = event.keySym;
    switch (s) {
    case 0xff0d: return QString(QChar(13));  // Return
    case 0xff8d: return QString(QChar(3));   // keypad Enter
    case 0xff09: case 0xfe20: return QString(QChar(9)); // Tab, Shift-Tab
    case 0xff08: return QString(QChar(127)); // Backspace: the key that deletes backwards
    case 0xff1b: return QString(QChar(27));  // Escape
    default: break;
    }
    if (!specialNameForKeySym(s).isEmpty())
        return QString(QChar(kSpecialKeyPlaceholder));
    // In these two ranges the key symbol equals the Latin-1 character code: 0x41 is "A" and comes
    // out as "a".
    if ((s >= 0x20 && s <= 0x7e) || (s >= 0xa0 && s <= 0xff))
        return QString(QChar(char16_t(s))).toLower();
    // The low 24 bits are the code point: 0x010020ac gives U+20AC, the euro sign.
    if ((s & 0xff000000) == 0x01000000) { // a Unicode key symbol
        const char32_t cp = s & 0xffffff;
        return QString::fromUcs4(&cp, 1).toLower();
    }
    // Keypad digits and operators type their character.
    if (s >= 0xffaa && s <= 0xffb9)
        return QString(QChar(char16_t(s - 0xff80)));
    // Modifier keys end up here, for example left Shift (0xffe1). The empty string makes
    // setKeyString collect nothing for them.
    return {};
}

std::optional<double> KeyboardCompositor::lastTimeSet()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return lastTimeSet_;
}

void KeyboardCompositor::setLastTime()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    lastTimeSet_ = now();
}

bool KeyboardCompositor::timeToClearDisplay()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (clearOnNextKey_)
        return true;
    // False while no time is set. The comparison is strict, to match the drawing side, which still
    // shows the caption in full at exactly timeToShow_.
    return lastTimeSet_ && now() - *lastTimeSet_ > timeToShow_;
}

void KeyboardCompositor::clearKeyString()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    collectedSoFar_.clear();
    mouseClicks_.clear();
    currentlyCollecting_.clear();
    heldAtKeyPresses_ = 0;
    // The modifiers still held are not part of the caption that goes: the next key takes them.
    currentlyCollecting_.setModifiers(heldNow_);
    clearOnNextKey_ = false;
}

void KeyboardCompositor::setChangedAndAlphaBasedOnContent()
{
    // An event that leaves the caption empty does not restart the display time, unless all
    // modifiers are to be shown. The alpha of 1 lasts until the next drawn frame, which sets its
    // own value of at most 0.9.
    if (!captionText().isEmpty() || Keypresses::alwaysShowAllModifiers()) {
        setChanged(true);
        setAlpha(1.0f);
        setLastTime();
    }
}

void KeyboardCompositor::setKeyString(const QString& string, const TapEvent* event, bool keyDown)
{
    if (!enabled())
        return;
    // Only the first event of a sequence sets the start; it stays until the sequence ends and the
    // value returns to 0.
    if (startTimeOfKeySequence_ == 0)
        startTimeOfKeySequence_ = hostTicks();
    // Must come before the new key is collected, or that key would be wiped together with the old
    // caption.
    if (timeToClearDisplay())
        clearKeyString();
    if (!string.isEmpty()) {
        const bool shift = event && (event->flags & kEventFlagShift);
        const QString s = shift ? string.toUpper() : string;
        if (keyDown)
            keysPressed(s, event);
        else
            keysReleased(s, event);
    }
    setChangedAndAlphaBasedOnContent();
}

void KeyboardCompositor::keysPressed(const QString& string, const TapEvent* event)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const bool showAll = Keypresses::alwaysShowAllModifiers();
    const uint32_t keyCode = event ? event->keyCode : 0;
    for (QChar c : string) {
        QString added;
        switch (c.unicode()) {
        // Return and keypad Enter write nothing. The release of Return marks the caption to be
        // cleared, see keysReleased.
        case 13:
        case 3:
            break;
        case 9:
            added = showAll ? symbolOrWords(QString(QChar(0x21E5)), QStringLiteral("Tab")) : QStringLiteral("   ");
            break;
        case 32:
            added = showAll ? symbolOrWords(QString(QChar(0x2420)), QStringLiteral("Space")) : QStringLiteral(" ");
            break;
        case 127:
            // Deletes from the finished groups, not from the one being pressed. As nothing is
            // added, waiting clicks and the modifiers stay as they are.
            collectedSoFar_.deleteOneChar();
            break;
        case 27:
            added = symbolOrWords(QString(QChar(0x241B)), QStringLiteral("Esc"));
            break;
        default: {
            const QString name = event ? specialNameForKeySym(event->keySym) : QString();
            added = name.isEmpty() ? QString(c) : symbolOrWords(name, event ? wordsForKeySym(event->keySym) : QString());
            break;
        }
        }
        // A click before the key is written before it: the caption reads in the order things
        // were done.
        if (!added.isEmpty() && !mouseClicks_.isEmpty()) {
            collectedSoFar_.appendFrom(mouseClicks_);
            mouseClicks_.clear();
        }
        currentlyCollecting_.appendKeys(added);
        // The modifiers held when a key goes down are the key's, whatever became of the
        // modifier events before it.
        if (!added.isEmpty() && event) {
            heldNow_ = uint32_t(event->flags & kEventFlagsModifierMask);
            // Modifiers add up over the group: A pressed with Ctrl, then B with Ctrl and Shift
            // before any release, gives one group carrying both modifiers. allKeysReleased sets
            // this back to 0.
            heldAtKeyPresses_ |= heldNow_;
            currentlyCollecting_.setModifiers(heldAtKeyPresses_);
        }
        // Typed text is never logged, whatever the level: it may be a password.
        if (isActionCharacter(c))
            VMR_LOG_VERBOSE(Application, "Key down, code %ld", long(keyCode));
    }
}

void KeyboardCompositor::keysReleased(const QString& string, const TapEvent* event)
{
    const uint32_t keyCode = event ? event->keyCode : 0;
    for (QChar c : string) {
        // The release of Return leaves the text in view and only marks it, so the line stays
        // readable until the next call of setKeyString or until it has faded. The release of any
        // other key closes the group, even with more keys still down: A down, B down, A up
        // finishes "ab".
        if (c.unicode() == 13) {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            clearOnNextKey_ = true;
        } else {
            allKeysReleased();
        }
        if (isActionCharacter(c))
            VMR_LOG_VERBOSE(Application, "Key up, code %ld", long(keyCode));
    }
}

void KeyboardCompositor::allKeysReleased()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    startTimeOfKeySequence_ = 0;
    // Only keys make a group: modifiers alone, pressed or let go, write nothing.
    if (!currentlyCollecting_.keys().isEmpty()) {
        collectedSoFar_.appendFrom(currentlyCollecting_);
        currentlyCollecting_.clear();
        // A modifier that is still down passes to the next group: with Ctrl held, C and then V
        // make two groups that both show Ctrl.
        currentlyCollecting_.setModifiers(heldNow_);
    }
    heldAtKeyPresses_ = 0;
    // Clicks made while the keys were down are written after those keys.
    if (!mouseClicks_.isEmpty()) {
        collectedSoFar_.appendFrom(mouseClicks_);
        mouseClicks_.clear();
    }
}

void KeyboardCompositor::setCurrentModifiers(const TapEvent* event)
{
    if (!enabled())
        return;
    if (startTimeOfKeySequence_ == 0)
        startTimeOfKeySequence_ = hostTicks();
    if (!event)
        return;
    const uint32_t flags = uint32_t(event->flags);
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        heldNow_ = flags & uint32_t(kEventFlagsModifierMask);
        // Letting go of the last modifier closes a group that has visible keys or clicks, even
        // before the key itself comes up.
        if (Keypresses::modifiersString(flags, &currentlyCollecting_).isEmpty()
            && (currentlyCollecting_.hasNonWhitespaceKeys() || mouseClicks_.counter() > 0))
            allKeysReleased();
        // Keys already typed keep the modifiers they were typed with; without keys the group
        // shows what is held.
        currentlyCollecting_.setModifiers(currentlyCollecting_.keys().isEmpty() ? flags : heldAtKeyPresses_);
        // The last modifier let go with no key down ends the sequence: a modifier pressed and
        // released alone is no key combination to cut from the end.
        if (heldNow_ == 0 && currentlyCollecting_.keys().isEmpty())
            startTimeOfKeySequence_ = 0;
    }
    setChangedAndAlphaBasedOnContent();
}

uint64_t KeyboardCompositor::startOfHeldKeySequence()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Needs a held modifier as well as a running sequence, so plain typing answers 0.
    return heldNow_ != 0 ? startTimeOfKeySequence_.load() : 0;
}

void KeyboardCompositor::mouseClicked(const TapEvent* event)
{
    // A null event is treated as type Null and adds no click.
    const TapEventType type = event ? event->type : TapEventType::Null;
    if (type == TapEventType::LeftMouseDown || type == TapEventType::RightMouseDown) {
        const bool left = type == TapEventType::LeftMouseDown;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        mouseClicks_.setUser(left ? 1 : 3);
        mouseClicks_.increment(now());
        // A count of three or more still reads as a double click.
        const bool dbl = mouseClicks_.counter() >= 2;
        mouseClicks_.setKeys(left ? (dbl ? QStringLiteral("<Dbl Left Click>") : QStringLiteral("<Left Click>"))
                                  : (dbl ? QStringLiteral("<Dbl Right Click>") : QStringLiteral("<Right Click>")));
    }
    // Reached for other event types too: while there is a caption, they also restart its display
    // time.
    setChangedAndAlphaBasedOnContent();
}

QString KeyboardCompositor::captionText()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    QString text = collectedSoFar_.keys();
    // A group of nothing but modifiers or blanks is held back until it has a visible key, unless
    // all modifiers are to be shown. Blanks typed alone join the text once their key is released.
    if (Keypresses::alwaysShowAllModifiers() || currentlyCollecting_.hasNonWhitespaceKeys()) {
        if (currentlyCollecting_.hasModifierString())
            text += QLatin1Char(' ');
        text += currentlyCollecting_.keysWithModifiers();
    }
    if (!mouseClicks_.isEmpty())
        text += mouseClicks_.keys();
    return text;
}

bool KeyboardCompositor::stringTooLong(const QString& text) const
{
    // The text may fill 80 percent of the box: 1382.4 pixels of a box 1728 wide.
    return QFontMetricsF(font_).horizontalAdvance(text) > 0.8 * size().width();
}

QString KeyboardCompositor::stringForDisplay()
{
    try {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        QString text = captionText();
        if (!stringTooLong(text))
            return text;
        // Characters are dropped from the front, so the newest keys stay visible, and each try is
        // measured with the dots included. If not even one character fits, the dots stand alone.
        while (!text.isEmpty()) {
            const QString shown = QStringLiteral("...") + text;
            if (!stringTooLong(shown))
                return shown;
            text.remove(0, 1);
        }
        return QStringLiteral("...");
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Failed to process keys %@", QString::fromUtf8(e.what()));
        return {};
    }
}

void KeyboardCompositor::preRenderCallbackFrom(CompositedImage& image)
{
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // While a key is down, every frame renews the time, so the display time runs from the
        // release and not from the press.
        const bool held = Keypresses::alwaysShowAllModifiers() ? currentlyCollecting_.hasModifierString()
                                                               : currentlyCollecting_.hasNonWhitespaceKeys();
        if (held)
            lastTimeSet_ = now();

        float target = 0.0f;
        if (lastTimeSet_) {
            const double t = now() - *lastTimeSet_;
            // Steady at 0.9 for timeToShow_ seconds, then down by 1.0 per second: 0.4 s later it
            // is 0.5, and after 0.9 s it is gone.
            target = t <= timeToShow_ ? 0.9f : float(0.9 - (t - timeToShow_));
        }
        // Also taken when no time is set, since the target then stays 0. Resetting lastTimeSet_
        // keeps the box hidden until the next event with something to show.
        if (target <= 0.0f) {
            target = 0.0f;
            startTimeOfKeySequence_ = 0;
            clearKeyString();
            lastTimeSet_.reset();
        }
        if (target != alpha()) {
            setAlpha(target);
            setChanged(true);
        }
    }
    const QSizeF overlay = size();
    if (changed()) {
        const QString text = stringForDisplay();
        QImage& context = image.getBitmapContext();
        {
            // The inner scope ends the painter before freeBitmapContext() is called, as a painter
            // must not outlive its access to the image.
            QPainter p(&context);
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF box(0, 0, context.width(), context.height());
            // At most half the shorter side, so that the corners of a very small box do not
            // overlap.
            const qreal radius = std::min<qreal>(8.0, std::min(box.width(), box.height()) / 2.0);
            QPainterPath path;
            path.addRoundedRect(box, radius, radius);
            p.setClipPath(path);
            // From the top (grey 0.3) to the bottom (grey 0.2).
            QLinearGradient g(box.topLeft(), box.bottomLeft());
            g.setColorAt(0, QColor::fromRgbF(0.3f, 0.3f, 0.3f, 0.8f));
            g.setColorAt(1, QColor::fromRgbF(0.2f, 0.2f, 0.2f, 0.8f));
            p.fillRect(path.boundingRect(), g);
            p.setClipping(false);
            const QFontMetricsF fm(font_);
            const qreal tw = fm.horizontalAdvance(text);
            const qreal th = fm.height();
            const int x = int(overlay.width() / 2 - tw / 2);
            const int yUp = int(th * 0.08); // from the bottom of the box
            p.setFont(font_);
            p.setPen(QColor::fromRgbF(1, 1, 1, 0.8f));
            p.drawText(QRectF(x, context.height() - yUp - th, tw + 1, th), Qt::AlignLeft | Qt::AlignTop, text);
        }
        setChanged(false);
        image.freeBitmapContext();
    }
    // Done for every frame, repainted or not. An output of 1920 x 1080 with a box 1728 wide gives
    // x = 960 - 864 = 96 and y = 1080 / 30 = 36.
    image.setOriginOnly(QPointF(std::round(roundedOutput_.width()) / 2 - overlay.width() / 2,
                                std::round(roundedOutput_.height()) / 30),
                        alpha());
}
