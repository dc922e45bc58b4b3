#pragma once
// The keystroke caption: a dark rounded box near the bottom of the output picture with the keys
// pressed, the modifiers as symbols (⌃ ⌥ ⌘ fn ⇧) and, optionally, mouse clicks as words. It
// stays while keys are held and two seconds after the last change, then fades out over 0.9 s.
// It also keeps the start of the current key sequence, so that a recording stopped by a key
// combination can be cut before it.
//
// Privacy: nothing typed is ever written to the log; only the key codes of action keys (Return,
// Tab, Delete, Escape, arrows, function keys) appear in verbose lines.
//
// Threads: the event entry points run on the main thread, the per-frame call on the capture
// thread; the overlay's lock guards the caption's text and its clock.

#include "BaseCompositor.h"
#include "EventTap.h"
#include "Keypresses.h"

#include <QFont>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

class CompositionManagement;

class KeyboardCompositor : public BaseCompositor {
public:
    explicit KeyboardCompositor(CompositionManagement* manager);

    // The text a key event adds, without its modifiers: the key's character (lower case for
    // letters), a control character for Return (13), keypad Enter (3), Tab (9), Backspace (127)
    // and Escape (27), U+F700 for keys with a special name; empty for keys that type nothing.
    static QString keyStringForEvent(const TapEvent& event);
    // The name of keys without a character (function keys, arrows, forward delete, ...), or empty.
    static QString specialNameForKeySym(uint32_t keySym);
    // Its name in words (Del, Home, ...), where it has a symbol; else empty.
    static QString wordsForKeySym(uint32_t keySym);

    void setKeyString(const QString& string, const TapEvent* event, bool keyDown);
    void setCurrentModifiers(const TapEvent* event);
    void mouseClicked(const TapEvent* event);

    void preRenderCallbackFrom(CompositedImage& image) override;
    // The caption, shortened from the front with "..." when wider than 80 % of the overlay.
    QString stringForDisplay();

    uint64_t startTimeOfKeySequence() const { return startTimeOfKeySequence_; }
    // The start of the key sequence whose modifiers are held now, as a hot key's are when it
    // acts; 0 when no modifier is held.
    uint64_t startOfHeldKeySequence();
    void setStartTimeOfKeySequence(uint64_t t) { startTimeOfKeySequence_ = t; }
    float timeToShow() const { return timeToShow_; }
    void setTimeToShow(float seconds) { timeToShow_ = seconds; }
    std::optional<double> lastTimeSet();
    Keypresses& collectedSoFar() { return collectedSoFar_; }
    Keypresses& mouseClicks() { return mouseClicks_; }
    Keypresses& currentlyCollecting() { return currentlyCollecting_; }
    const QFont& font() const { return font_; }

protected:
    // Seconds on a steady clock, and host-clock ticks for the key-sequence start; replaceable
    // for tests.
    virtual double now();
    virtual uint64_t hostTicks();

private:
    void keysPressed(const QString& string, const TapEvent* event);
    void keysReleased(const QString& string, const TapEvent* event);
    void allKeysReleased();
    void clearKeyString();
    void setChangedAndAlphaBasedOnContent();
    void setLastTime();
    bool timeToClearDisplay();
    bool stringTooLong(const QString& text) const;
    QString captionText();
    // The symbol, or the words in its place where the caption's font has no glyph for it.
    QString symbolOrWords(const QString& symbol, const QString& words);

    std::recursive_mutex lock_;
    float timeToShow_ = 2.0f;
    bool clearOnNextKey_ = false;
    std::optional<double> lastTimeSet_;
    QFont font_;
    QHash<QString, bool> drawableSymbols_; // whether the font draws each symbol asked about
    Keypresses collectedSoFar_;
    Keypresses mouseClicks_;
    Keypresses currentlyCollecting_;
    // The modifier flags held at the presses of the keys being collected: a modifier let go
    // before the key it went with stays written with it.
    uint32_t heldAtKeyPresses_ = 0;
    // The modifier flags held now, as the last modifier or key event told them.
    uint32_t heldNow_ = 0;
    std::atomic<uint64_t> startTimeOfKeySequence_{0};
    QSizeF roundedOutput_;
};
