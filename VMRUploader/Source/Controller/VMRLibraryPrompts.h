#pragma once
// What the library's flows ask of the user: notices and the removal question. The library window
// answers with modal dialogs; without one nothing is asked (notices are logged, questions answered
// with Cancel). Main thread.

#include <QString>

class VMRLibraryPrompts {
public:
    enum Answer { Default, Other, Cancel };
    struct Question {
        QString title, message, defaultButton, otherButton; // no other button: empty
    };
    virtual ~VMRLibraryPrompts() = default;
    virtual void notice(const QString& title, const QString& text) = 0;
    virtual Answer ask(const Question& question) = 0;
};
