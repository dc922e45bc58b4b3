/*
 * Turns a key press into a stored shortcut and draws it as text. A click, or Space or Return on
 * the focused control, starts recording; event() then hands key presses to keyPressEvent(), which
 * works out modifier flags and a virtual key code, stores the pair, ends recording and calls the
 * change callback. One table of key places serves both directions, from event to code and from
 * code to text. Escape without modifiers, another click or loss of focus ends recording with the
 * old combination kept.
 */
#include "KeyComboRecorder.h"

#include "GlobalHotKeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QStyleOptionFrame>

namespace {

QString localized(const char* text) { return QCoreApplication::translate("Preferences", text); }

// One row per key place: the virtual key code, the Linux input-event code of the same place
// (the X/XKB key code less 8) and the key's Qt code on a US layout.
struct Place {
    int32_t virtualKey;
    uint32_t evdev;
    int qtKey;
};
// Searched by evdev or qtKey when recording and by virtualKey when showing, so a new key needs all
// three values. No value occurs twice within a column, so the first match is the only one.
constexpr Place kPlaces[] = {
    {0, 30, Qt::Key_A},          {1, 31, Qt::Key_S},          {2, 32, Qt::Key_D},         {3, 33, Qt::Key_F},
    {4, 35, Qt::Key_H},          {5, 34, Qt::Key_G},          {6, 44, Qt::Key_Z},         {7, 45, Qt::Key_X},
    {8, 46, Qt::Key_C},          {9, 47, Qt::Key_V},          {11, 48, Qt::Key_B},        {12, 16, Qt::Key_Q},
    {13, 17, Qt::Key_W},         {14, 18, Qt::Key_E},         {15, 19, Qt::Key_R},        {16, 21, Qt::Key_Y},
    {17, 20, Qt::Key_T},         {18, 2, Qt::Key_1},          {19, 3, Qt::Key_2},         {20, 4, Qt::Key_3},
    {21, 5, Qt::Key_4},          {22, 7, Qt::Key_6},          {23, 6, Qt::Key_5},         {24, 13, Qt::Key_Equal},
    {25, 10, Qt::Key_9},         {26, 8, Qt::Key_7},          {27, 12, Qt::Key_Minus},    {28, 9, Qt::Key_8},
    {29, 11, Qt::Key_0},         {30, 27, Qt::Key_BracketRight}, {31, 24, Qt::Key_O},     {32, 22, Qt::Key_U},
    {33, 26, Qt::Key_BracketLeft}, {34, 23, Qt::Key_I},       {35, 25, Qt::Key_P},        {36, 28, Qt::Key_Return},
    {37, 38, Qt::Key_L},         {38, 36, Qt::Key_J},         {39, 40, Qt::Key_Apostrophe}, {40, 37, Qt::Key_K},
    {41, 39, Qt::Key_Semicolon}, {42, 43, Qt::Key_Backslash}, {43, 51, Qt::Key_Comma},    {44, 53, Qt::Key_Slash},
    {45, 49, Qt::Key_N},         {46, 50, Qt::Key_M},         {47, 52, Qt::Key_Period},   {48, 15, Qt::Key_Tab},
    {49, 57, Qt::Key_Space},     {50, 41, Qt::Key_QuoteLeft}, {51, 14, Qt::Key_Backspace}, {53, 1, Qt::Key_Escape},
    {96, 63, Qt::Key_F5},        {97, 64, Qt::Key_F6},        {98, 65, Qt::Key_F7},       {99, 61, Qt::Key_F3},
    {100, 66, Qt::Key_F8},       {101, 67, Qt::Key_F9},       {103, 87, Qt::Key_F11},     {109, 68, Qt::Key_F10},
    {111, 88, Qt::Key_F12},      {115, 102, Qt::Key_Home},    {116, 104, Qt::Key_PageUp}, {117, 111, Qt::Key_Delete},
    {118, 62, Qt::Key_F4},       {119, 107, Qt::Key_End},     {120, 60, Qt::Key_F2},      {121, 109, Qt::Key_PageDown},
    {122, 59, Qt::Key_F1},       {123, 105, Qt::Key_Left},    {124, 106, Qt::Key_Right},  {125, 108, Qt::Key_Down},
    {126, 103, Qt::Key_Up},
};

// What Shift makes of a US key, for events that carry no key place.
constexpr std::pair<int, int> kShifted[] = {
    {Qt::Key_Exclam, Qt::Key_1},       {Qt::Key_At, Qt::Key_2},          {Qt::Key_NumberSign, Qt::Key_3},
    {Qt::Key_Dollar, Qt::Key_4},       {Qt::Key_Percent, Qt::Key_5},     {Qt::Key_AsciiCircum, Qt::Key_6},
    {Qt::Key_Ampersand, Qt::Key_7},    {Qt::Key_Asterisk, Qt::Key_8},    {Qt::Key_ParenLeft, Qt::Key_9},
    {Qt::Key_ParenRight, Qt::Key_0},   {Qt::Key_Underscore, Qt::Key_Minus}, {Qt::Key_Plus, Qt::Key_Equal},
    {Qt::Key_BraceLeft, Qt::Key_BracketLeft}, {Qt::Key_BraceRight, Qt::Key_BracketRight}, {Qt::Key_Bar, Qt::Key_Backslash},
    {Qt::Key_Colon, Qt::Key_Semicolon}, {Qt::Key_QuoteDbl, Qt::Key_Apostrophe}, {Qt::Key_Less, Qt::Key_Comma},
    {Qt::Key_Greater, Qt::Key_Period}, {Qt::Key_Question, Qt::Key_Slash}, {Qt::Key_AsciiTilde, Qt::Key_QuoteLeft},
    {Qt::Key_Backtab, Qt::Key_Tab},    {Qt::Key_Enter, Qt::Key_Return},
};

// Pressing Ctrl on the way to Ctrl+1 sends a key press of its own; without this test that press
// would be looked up as the shortcut's key.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Alt: case Qt::Key_Meta: case Qt::Key_AltGr:
    case Qt::Key_Super_L: case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R: case Qt::Key_CapsLock:
        return true;
    default:
        return false;
    }
}

} // namespace

KeyComboRecorder::KeyComboRecorder(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // With input methods off, keys arrive as plain key events and not as composed text.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAccessibleDescription(shownText());
}

// Sets the combination from code: the change callback is not called, and a recording under way
// goes on.
void KeyComboRecorder::setKeyCombo(const KeyCombo& combo)
{
    combo_ = combo;
    // Assistive tools read what the field shows.
    setAccessibleDescription(shownText());
    update();
}

void KeyComboRecorder::setRecording(bool on)
{
    recording_ = on;
    // Key presses reach only the focused widget, and focusOutEvent() can end the recording only if
    // the focus was here.
    if (on)
        setFocus(Qt::MouseFocusReason);
    setAccessibleDescription(shownText());
    update();
}

int32_t KeyComboRecorder::virtualKeyFor(const QKeyEvent& event)
{
    // X key codes lie 8 above the evdev codes: scan code 10 gives 2, the row of '1', so the result
    // is 18 on whatever layout. The test for more than 8 also keeps the unsigned subtraction from
    // wrapping. A scan code outside the table gives -1 without a try by meaning.
    if (const quint32 scan = event.nativeScanCode(); scan > 8) {
        for (const Place& p : kPlaces)
            if (p.evdev == scan - 8)
                return p.virtualKey;
        return -1;
    }
    int key = event.key();
    // Without a scan code, '!' first becomes Key_1 and then finds 18. No plain key of the table is
    // also a shifted one, so the loop replaces the key at most once.
    for (const auto& [shifted, plain] : kShifted)
        if (key == shifted)
            key = plain;
    for (const Place& p : kPlaces)
        if (p.qtKey == key)
            return p.virtualKey;
    return -1;
}

uint32_t KeyComboRecorder::flagsFor(Qt::KeyboardModifiers modifiers)
{
    // The same mapping the hot keys and menus read the combination back with.
    return HotKeyFlags::fromQtModifiers(int(modifiers));
}

QString KeyComboRecorder::readableText(const KeyCombo& combo)
{
    if (combo.isEmpty())
        return {};
    for (const Place& p : kPlaces)
        if (p.virtualKey == combo.code)
            return QKeySequence(HotKeyFlags::qtModifiers(combo.flags) | p.qtKey).toString(QKeySequence::PortableText);
    // A code of no known place: the modifiers' names, then the code.
    QString text = QKeySequence(HotKeyFlags::qtModifiers(combo.flags) | Qt::Key_A).toString(QKeySequence::PortableText);
    // Key_A only stood in as a key to format. Ctrl with code 200 gives "Ctrl+A", then "Ctrl+", and
    // ends as "Ctrl+#200".
    text.chop(1);
    return text + QStringLiteral("#%1").arg(combo.code);
}

QString KeyComboRecorder::shownText() const
{
    if (recording_)
        return localized("Type shortcut");
    return combo_.isEmpty() ? localized("Click to record shortcut") : readableText(combo_);
}

void KeyComboRecorder::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.lineWidth = 1;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, &painter, this);
    painter.setPen(palette().color(recording_ ? QPalette::Highlight : QPalette::Text));
    painter.drawText(rect(), Qt::AlignCenter, shownText());
}

// A second click stops recording and leaves the combination as it was.
void KeyComboRecorder::mousePressEvent(QMouseEvent*) { setRecording(!recording_); }

bool KeyComboRecorder::event(QEvent* e)
{
    // Tab and the application's shortcuts must reach the recorder while it records.
    if (recording_ && e->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key as an ordinary key press instead of
        // triggering a shortcut that uses it.
        e->accept();
        return true;
    }
    // QWidget::event() would use Tab to move the focus, so key presses bypass it while recording.
    if (recording_ && e->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(e));
        return true;
    }
    return QWidget::event(e);
}

void KeyComboRecorder::keyPressEvent(QKeyEvent* event)
{
    if (!recording_) {
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
            setRecording(true);
            return;
        }
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (isModifierKey(event->key()))
        return;
    // The modifiers are worked out first, since Escape, Backspace and Delete have their special
    // meaning only without them; with a modifier flag they go through the table like other keys.
    const uint32_t flags = flagsFor(event->modifiers());
    if (flags == 0 && event->key() == Qt::Key_Escape) {
        setRecording(false);
        return;
    }
    KeyCombo combo;
    if (flags == 0 && (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete)) {
        // Code -1 stands for no key. It is set here on purpose, so the test for a negative code
        // belongs to the other branch only.
        combo = KeyCombo{0, -1};
    } else {
        combo.code = virtualKeyFor(*event);
        combo.flags = flags;
        if (combo.code < 0)
            return; // a key without a place of the table: keep recording
    }
    // The new combination is in place before recording ends, so the text shown is already the new
    // one, and the callback comes last, when isRecording() is false again.
    combo_ = combo;
    setRecording(false);
    if (onChange_)
        onChange_(combo_);
}

void KeyComboRecorder::focusOutEvent(QFocusEvent* event)
{
    if (recording_)
        setRecording(false);
    QWidget::focusOutEvent(event);
}

QSize KeyComboRecorder::sizeHint() const
{
    // Measured from the idle prompt, not from the current text, so the hint does not change when
    // recording starts or a shortcut is set.
    return QSize(fontMetrics().horizontalAdvance(localized("Click to record shortcut")) + 24, fontMetrics().height() + 10);
}
