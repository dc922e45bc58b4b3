#pragma once
// The control that records a keyboard shortcut: click it, press the combination, and it holds
// (modifier flags, key code) as the stored shortcuts have them: Cocoa modifier bits (Command is
// the Super key) and the virtual key code of the key's place on a US keyboard (18 is the key of
// '1' whatever it types on the layout in use). Escape stops recording without a change,
// Backspace or Delete alone clears the shortcut. Every combination is accepted.
//
// Main thread.

#include "KeyCombo.h"

#include <QWidget>

#include <cstdint>
#include <functional>

class QKeyEvent;

class KeyComboRecorder : public QWidget {
public:
    explicit KeyComboRecorder(QWidget* parent = nullptr);

    KeyCombo keyCombo() const { return combo_; }
    void setKeyCombo(const KeyCombo& combo);
    // Called after the user recorded or cleared a combination.
    void setOnChange(std::function<void(const KeyCombo&)> onChange) { onChange_ = std::move(onChange); }
    bool isRecording() const { return recording_; }
    void setRecording(bool on);

    // The virtual key code of a key event (by its place when the event carries the key's X/XKB
    // code, by its US meaning otherwise); -1 for a key without one.
    static int32_t virtualKeyFor(const QKeyEvent& event);
    static uint32_t flagsFor(Qt::KeyboardModifiers modifiers);
    // "Ctrl+Alt+Shift+Super+1"; empty for no key.
    static QString readableText(const KeyCombo& combo);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;
    QSize sizeHint() const override;

private:
    QString shownText() const;

    KeyCombo combo_;
    bool recording_ = false;
    std::function<void(const KeyCombo&)> onChange_;
};
