#pragma once
// System-wide hot keys: a key with modifiers grabbed on the root window (XGrabKey), so that it
// reaches this process whichever window has the focus, and no other client sees it.
//
// A combination is stored as modifier flags and a virtual key code (see KeyboardLayout). The
// stored modifiers are those of the shortcut recorder: on this desktop its Command is the Ctrl
// key, its Option the Alt key and its Control the Super key. Each grab is made once for every
// state of Num Lock and Caps Lock, which would otherwise make the combination a different one.
//
// Threads: make, use and destroy on one thread with a running Qt event loop (the main thread);
// handlers run there, queued after the key press was read.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace HotKeyFlags {
inline constexpr uint32_t kShift = 0x20000;
inline constexpr uint32_t kControl = 0x40000;
inline constexpr uint32_t kOption = 0x80000;
inline constexpr uint32_t kCommand = 0x100000;
inline constexpr uint32_t kFunctionKey = 0x800000;
// The modifiers a combination can ask for. The function-key bit is left out: it tells the kind
// of key, which the key code already says, and no event of this desktop carries it.
inline constexpr uint32_t kModifierMask = kShift | kControl | kOption | kCommand;

// A tapped event's flags (EventTap: X Control is kEventFlagControl, Super kEventFlagCommand)
// as stored flags.
uint32_t fromTapFlags(uint64_t tapFlags);
// The Qt modifiers that name stored flags on a menu (Command -> Ctrl, Control -> Meta).
int qtModifiers(uint32_t flags);
// The other way: the stored flags of keys pressed with these Qt modifiers (Ctrl -> Command).
uint32_t fromQtModifiers(int modifiers);
} // namespace HotKeyFlags

class GlobalHotKeys : public QObject {
    Q_OBJECT
public:
    explicit GlobalHotKeys(QObject* parent = nullptr);
    ~GlobalHotKeys() override;

    // Grabs the key at virtualKey's place with the stored flags. Answers a handle (> 0), or 0
    // with the reason in *error: no X server, a code that names no key, a modifier the server
    // has no key for, or another program holding the combination. Registering a combination
    // this object already holds gives another handle; only the first registered still held
    // fires.
    int registerHotKey(int virtualKey, uint32_t flags, std::function<void()> fired, QString* error = nullptr);
    // Releases a handle's grab (when no other handle holds the same combination); an unknown
    // handle is ignored.
    void unregisterHotKey(int handle);
    int count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
