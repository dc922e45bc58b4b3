#pragma once
// One group of collected input for the keystroke caption: the keys typed (or a click word),
// the modifier flags held with them (a tapped event's kEventFlag... bits of EventTap.h), and the
// click count of one mouse button within the double-click interval.
//
// Threads: the event entry points (main thread) change groups; the caption text is read on the
// capture thread under the keystroke overlay's lock. keys is also guarded by the group's own lock.

#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

class Keypresses {
public:
    // The symbols of flags: control, option, command, fn, then shift unless the keys of keypress
    // already show it (an upper-case letter alone: Shift-a is "A", Command-Shift-a "⌘⇧A"), or
    // every modifier is to be shown. Empty when no flag is set.
    static QString modifiersString(uint64_t flags, const Keypresses* keypress, bool showAll);
    static QString modifiersString(uint64_t flags, const Keypresses* keypress)
    {
        return modifiersString(flags, keypress, alwaysShowAllModifiers());
    }
    QString modifiersString() const { return modifiersString(modifiers_, this); }
    QString keysWithModifiers() const;
    bool isEmpty() const { return keysWithModifiers().isEmpty(); }
    bool hasModifierString() const { return !modifiersString().isEmpty(); }
    bool hasNonWhitespaceKeys() const;
    bool notIn(const QString& characters) const;

    // Appends other's keys with their modifiers, after one space when they carry modifier
    // symbols; clears this group's modifiers in any case.
    void appendFrom(const Keypresses& other);
    void appendKeys(const QString& text);
    void setKeys(const QString& text);
    void clear();
    // Removes the last character and then the single-character modifier symbols before it.
    void deleteOneChar();
    static bool isCharacterAModifier(QChar c);

    uint32_t modifiers() const { return modifiers_; }
    void setModifiers(uint32_t m) { modifiers_ = m; }
    int user() const { return user_; }
    // Another button starts counting anew.
    void setUser(int button);
    int counter() const { return counter_; }
    std::optional<double> lastIncrement() const { return lastIncrement_; }
    QString keys() const;

    // Counts a click at now (seconds): a click after the double-click interval starts over.
    void increment(double now);
    bool incrementedAndPastDblClickInterval(double now) const;
    // The "com.apple.mouse.doubleClickThreshold" global default: 0.457 s when missing, kept
    // within 0.2 s to 0.75 s.
    static double doubleClickIntervalViaCocoa();
    static double clampedDoubleClickInterval(std::optional<double> threshold);
    // The "alwaysShowAllModifiers" user default.
    static bool alwaysShowAllModifiers();

private:
    uint32_t modifiers_ = 0;
    int user_ = 0;
    int counter_ = 0;
    std::optional<double> lastIncrement_;
    mutable std::recursive_mutex lock_;
    QString keys_;
};
