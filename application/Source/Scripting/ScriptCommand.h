#pragma once
// One script command as its handler sees it: the evaluated arguments by key, and the error
// the handler sets for the script (number 0: none).

#include <QString>
#include <QVariantMap>

#include <functional>

struct ScriptCommand {
    QVariantMap evaluatedArguments;
    int scriptErrorNumber = 0;
    QString scriptErrorString;
    // Set by a caller that can wait for the command's outcome. A handler whose outcome comes
    // later takes it (leaving this empty) and calls it once: with an empty text for success,
    // else with the script error's message. Left in place, the command is answered at once.
    std::function<void(const QString& failure)> answerLater;

    void setScriptError(int number, const QString& message)
    {
        scriptErrorNumber = number;
        scriptErrorString = message;
    }
    bool failed() const { return scriptErrorNumber != 0; }
};
