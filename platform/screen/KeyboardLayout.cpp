/*
 * Answers keyboard questions in two hops: a fixed table turns a virtual key code into an XKB
 * position name, and a libxkbcommon keymap turns that name into a key code and then a keysym. The
 * keymap is either read from the X server, with a state that tells the group in use, or compiled
 * from layout names without a state. The conversions from a keysym to text, lower case or a Qt key
 * need no layout and are static. Zero or an empty string stands for "no answer" and passes through
 * the following step unchanged, so calls can be chained without checks in between.
 */
#include "KeyboardLayout.h"

#include "XConnection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <Qt>

#include <array>
#include <mutex>

namespace {

struct Place {
    int virtualKey;
    const char* keyName; // XKB name of the position
    uint32_t usKeySym;
};

// The places of the US keyboard by virtual key code (the stored shortcuts' codes).
constexpr Place kPlaces[] = {
    {0, "AC01", XK_a},          {1, "AC02", XK_s},          {2, "AC03", XK_d},         {3, "AC04", XK_f},
    {4, "AC06", XK_h},          {5, "AC05", XK_g},          {6, "AB01", XK_z},         {7, "AB02", XK_x},
    {8, "AB03", XK_c},          {9, "AB04", XK_v},          {10, "LSGT", XK_less},     {11, "AB05", XK_b},
    {12, "AD01", XK_q},         {13, "AD02", XK_w},         {14, "AD03", XK_e},        {15, "AD04", XK_r},
    {16, "AD06", XK_y},         {17, "AD05", XK_t},         {18, "AE01", XK_1},        {19, "AE02", XK_2},
    {20, "AE03", XK_3},         {21, "AE04", XK_4},         {22, "AE06", XK_6},        {23, "AE05", XK_5},
    {24, "AE12", XK_equal},     {25, "AE09", XK_9},         {26, "AE07", XK_7},        {27, "AE11", XK_minus},
    {28, "AE08", XK_8},         {29, "AE10", XK_0},         {30, "AD12", XK_bracketright}, {31, "AD09", XK_o},
    {32, "AD07", XK_u},         {33, "AD11", XK_bracketleft}, {34, "AD08", XK_i},      {35, "AD10", XK_p},
    {36, "RTRN", XK_Return},    {37, "AC09", XK_l},         {38, "AC07", XK_j},        {39, "AC11", XK_apostrophe},
    {40, "AC08", XK_k},         {41, "AC10", XK_semicolon}, {42, "BKSL", XK_backslash}, {43, "AB08", XK_comma},
    {44, "AB10", XK_slash},     {45, "AB06", XK_n},         {46, "AB07", XK_m},        {47, "AB09", XK_period},
    {48, "TAB", XK_Tab},        {49, "SPCE", XK_space},     {50, "TLDE", XK_grave},    {51, "BKSP", XK_BackSpace},
    {53, "ESC", XK_Escape},     {65, "KPDL", XK_KP_Decimal}, {67, "KPMU", XK_KP_Multiply}, {69, "KPAD", XK_KP_Add},
    {75, "KPDV", XK_KP_Divide}, {76, "KPEN", XK_KP_Enter},  {78, "KPSU", XK_KP_Subtract}, {81, "KPEQ", XK_KP_Equal},
    {82, "KP0", XK_KP_0},       {83, "KP1", XK_KP_1},       {84, "KP2", XK_KP_2},      {85, "KP3", XK_KP_3},
    {86, "KP4", XK_KP_4},       {87, "KP5", XK_KP_5},       {88, "KP6", XK_KP_6},      {89, "KP7", XK_KP_7},
    {91, "KP8", XK_KP_8},       {92, "KP9", XK_KP_9},       {96, "FK05", XK_F5},       {97, "FK06", XK_F6},
    {98, "FK07", XK_F7},        {99, "FK03", XK_F3},        {100, "FK08", XK_F8},      {101, "FK09", XK_F9},
    {103, "FK11", XK_F11},      {109, "FK10", XK_F10},      {111, "FK12", XK_F12},     {115, "HOME", XK_Home},
    {116, "PGUP", XK_Prior},    {117, "DELE", XK_Delete},   {118, "FK04", XK_F4},      {119, "END", XK_End},
    {120, "FK02", XK_F2},       {121, "PGDN", XK_Next},     {122, "FK01", XK_F1},      {123, "LEFT", XK_Left},
    {124, "RGHT", XK_Right},    {125, "DOWN", XK_Down},     {126, "UP", XK_Up},
};

// A linear search, because the codes have gaps: 52 has no row, so 53 sits at index 52 and the code
// cannot serve as an index. The result points into the static table and is not to be freed. An
// unknown or negative code gives null.
const Place* placeOf(int virtualKey)
{
    for (const Place& p : kPlaces)
        if (p.virtualKey == virtualKey)
            return &p;
    return nullptr;
}

// The first call creates the context and later calls share it; the language makes that first call
// safe when several threads race for it. A failure is kept as well: once null, it stays null for
// the life of the process, which is why both factories check it first.
xkb_context* sharedContext()
{
    // One context for the process: it only holds the include paths and the log level.
    static xkb_context* context = [] {
        xkb_context* c = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // Our callers report failures in their own words; the library's lines would only repeat them.
        if (c)
            xkb_context_set_log_level(c, XKB_LOG_LEVEL_CRITICAL);
        return c;
    }();
    return context;
}

} // namespace

// Holds one reference to each xkb object, released with the layout.
struct KeyboardLayout::Impl {
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr; // the server's state (its group); null for a compiled keymap

    // Either pointer can be null here: current() drops a half-built Impl when the keymap cannot be
    // read, and fromNames() leaves the state unset.
    ~Impl()
    {
        if (state)
            xkb_state_unref(state);
        if (keymap)
            xkb_keymap_unref(keymap);
    }
};

KeyboardLayout::KeyboardLayout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, because unique_ptr needs the complete Impl to delete it.
KeyboardLayout::~KeyboardLayout() = default;

// Each step needs the one before it: context, server, XKB extension, device, keymap. The first
// that fails ends the call with its own message; on success *error is left as it was. The result
// is a snapshot, so a later change of group or keymap shows only in a layout from a new call.
std::shared_ptr<const KeyboardLayout> KeyboardLayout::current(QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::shared_ptr<const KeyboardLayout>();
    };
    if (!sharedContext())
        return fail(QStringLiteral("The keyboard library cannot start"));
    if (!XConnection::available())
        return fail(QStringLiteral("No X server answers"));
    // This is the same connection that Xlib uses, seen through XCB. It belongs to the Display and
    // must not be closed here.
    xcb_connection_t* conn = XGetXCBConnection(XConnection::forCurrentThread().display());
    // The extension has to be set up on the connection before the other xkb_x11 calls may use it.
    // The null arguments are results that are not wanted.
    if (!conn || !xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                              XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return fail(QStringLiteral("The X server has no XKB extension"));
    const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
    if (device < 0)
        return fail(QStringLiteral("The X server names no core keyboard"));
    auto impl = std::make_unique<Impl>();
    impl->keymap = xkb_x11_keymap_new_from_device(sharedContext(), conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!impl->keymap)
        return fail(QStringLiteral("The X server's keymap cannot be read"));
    // A null state does not fail the call: keySymIgnoringModifiers() then reads the first group,
    // as it does for a compiled keymap.
    impl->state = xkb_x11_state_new_from_device(impl->keymap, conn, device);
    return std::shared_ptr<const KeyboardLayout>(new KeyboardLayout(std::move(impl)));
}

std::shared_ptr<const KeyboardLayout> KeyboardLayout::fromNames(const QString& layout, const QString& variant,
                                                               QString* error)
{
    if (!sharedContext()) {
        if (error)
            *error = QStringLiteral("The keyboard library cannot start");
        return {};
    }
    // The names structure only borrows pointers, so these byte arrays must live until the keymap
    // is compiled.
    const QByteArray l = layout.toUtf8(), v = variant.toUtf8();
    xkb_rule_names names{"evdev", "pc105", l.constData(), v.constData(), ""};
    auto impl = std::make_unique<Impl>();
    impl->keymap = xkb_keymap_new_from_names(sharedContext(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!impl->keymap) {
        if (error)
            *error = QStringLiteral("No keyboard layout \"%1\"").arg(layout);
        return {};
    }
    return std::shared_ptr<const KeyboardLayout>(new KeyboardLayout(std::move(impl)));
}

QString KeyboardLayout::keyNameForVirtualKey(int virtualKey)
{
    const Place* p = placeOf(virtualKey);
    return p ? QString::fromLatin1(p->keyName) : QString();
}

// Comes from the table alone, so the answer is the same whatever layout is in use.
uint32_t KeyboardLayout::usKeySymForVirtualKey(int virtualKey)
{
    const Place* p = placeOf(virtualKey);
    return p ? p->usKeySym : 0;
}

// Code 18 gives "AE01", and the keymap then says which key carries that name. Zero covers both a
// code without a row and a name the keymap lacks; it cannot be mistaken for a real key, since X
// key codes start at 8.
uint32_t KeyboardLayout::keyCodeForVirtualKey(int virtualKey) const
{
    const Place* p = placeOf(virtualKey);
    if (!p)
        return 0;
    const xkb_keycode_t code = xkb_keymap_key_by_name(impl_->keymap, p->keyName);
    return code == XKB_KEYCODE_INVALID ? 0 : code;
}

uint32_t KeyboardLayout::keySymIgnoringModifiers(uint32_t keyCode) const
{
    if (!keyCode)
        return 0;
    xkb_layout_index_t group = 0;
    if (impl_->state) {
        // Asked for each key, because a key may have fewer groups than the keymap and the library
        // then picks one that the key does have. With a US and a Russian group and the second one
        // active, place 0 gives the Cyrillic letter and not 'a'.
        group = xkb_state_key_get_layout(impl_->state, keyCode);
        if (group == XKB_LAYOUT_INVALID)
            return 0;
    }
    const xkb_keysym_t* syms = nullptr;
    // Level 0 is the key without Shift or any other level modifier. The symbols belong to the
    // keymap and are not freed; where a level holds several, the first one counts.
    const int n = xkb_keymap_key_get_syms_by_level(impl_->keymap, keyCode, group, 0, &syms);
    return n > 0 ? syms[0] : 0;
}

QString KeyboardLayout::textOfKeySym(uint32_t keySym)
{
    const uint32_t ucs = keySym ? xkb_keysym_to_utf32(keySym) : 0;
    if (!ucs)
        return {};
    // Exactly one code point is passed, with its length, as there is no terminator. A character
    // above U+FFFF becomes two QChars, which qtKeyForKeySym() has to allow for.
    const char32_t c = ucs;
    return QString::fromUcs4(&c, 1);
}

uint32_t KeyboardLayout::lowerKeySym(uint32_t keySym) { return keySym ? xkb_keysym_to_lower(keySym) : 0; }

// Function keys go by offset (XK_F5 is four past XK_F1, giving Qt::Key_F5), other named keys by
// the switch, and the rest by their text. The switch must come before the text: Return types "\r",
// which the control character test below would turn into 0, and Delete would come out as character
// 127. Keypad digits have no case of their own, so XK_KP_1 gives the same key as XK_1.
int KeyboardLayout::qtKeyForKeySym(uint32_t keySym)
{
    if (keySym >= XK_F1 && keySym <= XK_F35)
        return Qt::Key_F1 + int(keySym - XK_F1);
    switch (keySym) {
    case XK_Return: return Qt::Key_Return;
    case XK_KP_Enter: return Qt::Key_Enter;
    case XK_Escape: return Qt::Key_Escape;
    case XK_Tab: return Qt::Key_Tab;
    case XK_BackSpace: return Qt::Key_Backspace;
    case XK_Delete: return Qt::Key_Delete;
    case XK_Home: return Qt::Key_Home;
    case XK_End: return Qt::Key_End;
    case XK_Prior: return Qt::Key_PageUp;
    case XK_Next: return Qt::Key_PageDown;
    case XK_Left: return Qt::Key_Left;
    case XK_Right: return Qt::Key_Right;
    case XK_Up: return Qt::Key_Up;
    case XK_Down: return Qt::Key_Down;
    default: break;
    }
    const QString text = textOfKeySym(keySym);
    if (text.isEmpty() || text.at(0).unicode() < 0x20)
        return 0;
    // Qt names a printable key by its upper-case character, where that is one character ('ß'
    // stays itself).
    const QString upper = text.toUpper();
    // XK_a gives "a", then "A", then 65, which is Qt::Key_A. 'ß' would grow to "SS", so its own
    // text is used. toUcs4() joins a surrogate pair back into one code point before the value is
    // taken.
    return int((upper.size() == 1 ? upper : text).toUcs4().value(0));
}

QString KeyboardLayout::characterForVirtualKey(int virtualKey) const
{
    return textOfKeySym(keySymForVirtualKey(virtualKey));
}
