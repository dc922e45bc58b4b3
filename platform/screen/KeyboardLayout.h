#pragma once
// The keyboard layout of the X server, through libxkbcommon: which key sits at a place of the
// US keyboard, what that key types on the layout in use, and the Qt key that names it on a menu.
//
// Places are the virtual key codes of the stored shortcuts (18 is the key left of '2', 42 the
// one above Return): they name positions, not characters, so the same code types '1' on a US
// layout and '&' on a French one. Each position is found by its XKB key name ("AE01"), so the
// answer does not depend on how the server numbers its keys.
//
// Threads: current() uses the calling thread's X connection; a layout is immutable and may be
// read from any thread.

#include <QString>

#include <cstdint>
#include <memory>

class KeyboardLayout {
public:
    ~KeyboardLayout();
    KeyboardLayout(const KeyboardLayout&) = delete;
    KeyboardLayout& operator=(const KeyboardLayout&) = delete;

    // The server's keymap and its current group; null, with the reason in *error, without an X
    // server or XKB.
    static std::shared_ptr<const KeyboardLayout> current(QString* error = nullptr);
    // A keymap compiled from RMLVO names (rules "evdev", model "pc105"), without a server.
    static std::shared_ptr<const KeyboardLayout> fromNames(const QString& layout, const QString& variant = {},
                                                           QString* error = nullptr);

    // The XKB key name at a virtual key's place ("AE01" for 18); empty for a code not on the
    // table (-1 included).
    static QString keyNameForVirtualKey(int virtualKey);
    // The keysym that place has on a US layout (XK_1 for 18); 0 for a code not on the table.
    static uint32_t usKeySymForVirtualKey(int virtualKey);

    // The X key code at a virtual key's place on this keymap; 0 when it has none.
    uint32_t keyCodeForVirtualKey(int virtualKey) const;
    // The keysym of a key without modifiers, in this layout's group; 0 when it has none.
    uint32_t keySymIgnoringModifiers(uint32_t keyCode) const;
    // The character that keysym types ("1", "\r" for Return); empty for keys without text (F1).
    static QString textOfKeySym(uint32_t keySym);
    // The same keysym in lower case (letters), for matching regardless of Caps and Shift.
    static uint32_t lowerKeySym(uint32_t keySym);
    // The Qt key for a keysym (Qt::Key_1, Qt::Key_Return, Qt::Key_F5); 0 for none.
    static int qtKeyForKeySym(uint32_t keySym);

    // The character the key at a virtual key's place types without modifiers; empty when the
    // place is unknown or the key types nothing.
    QString characterForVirtualKey(int virtualKey) const;
    uint32_t keySymForVirtualKey(int virtualKey) const { return keySymIgnoringModifiers(keyCodeForVirtualKey(virtualKey)); }

private:
    struct Impl;
    explicit KeyboardLayout(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
