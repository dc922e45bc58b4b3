#pragma once
// What the library's flows ask of the user: notices, the removal question and the file panels. The library window
// answers with modal dialogs; without one nothing is asked (notices are logged, questions answered
// with Cancel). Main thread.

#include <QString>
#include <QStringList>

class VMRLibraryPrompts {
public:
    enum Answer { Default, Other, Cancel };
    struct Question {
        QString title, message, defaultButton, otherButton; // no other button: empty
    };
    virtual ~VMRLibraryPrompts() = default;
    virtual void notice(const QString& title, const QString& text) = 0;
    virtual Answer ask(const Question& question) = 0;
    // A file to open (title, the name field's label, the accept button); empty when cancelled.
    virtual QString chooseFile(const QString& title, const QString& label, const QString& prompt)
    {
        (void)title, (void)label, (void)prompt;
        return {};
    }
    // A folder to save the proposed file in; empty when cancelled.
    virtual QString chooseSaveFolder(const QString& title, const QString& label, const QString& proposedName)
    {
        (void)title, (void)label, (void)proposedName;
        return {};
    }
    // Movie files to add; empty when cancelled.
    virtual QStringList chooseMovies() { return {}; }
};
