#pragma once
// Whether a hosting account (e-mail and password) is stored, found without holding up the
// interface: the password may be kept by the desktop's keyring, whose answer can take long (a
// keyring waiting to be unlocked, a hung service). The lookup runs on a thread of its own, one at
// a time (callers meanwhile share its answer), while the program's events run; when the answer
// does not come at once, a window-modal sheet over the parent says what the program waits for,
// says so plainly once the keyring has been silent for a while, and lets the user stop.
//
// Main thread.

#include <QString>

class QWidget;

class VMRAccountLookup {
public:
    enum class Answer { Stored, NotStored, Cancelled };

    // Returns once the answer is there or the user cancelled. A stored account that cannot be
    // read is shown to the user and answers NotStored, so that it can be entered again.
    static Answer lookUp(QWidget* parent);
};

// What the waiting sheet says.
inline const QString kAccountLookupTitle = QStringLiteral("Publishing Account");
