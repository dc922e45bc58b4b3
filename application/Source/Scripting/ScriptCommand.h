#pragma once
// One script command as its handler sees it: the evaluated arguments by key, and the error
// the handler sets for the script (number 0: none).

#include <QString>
#include <QVariantMap>

struct ScriptCommand {
    QVariantMap evaluatedArguments;
    int scriptErrorNumber = 0;
    QString scriptErrorString;

    void setScriptError(int number, const QString& message)
    {
        scriptErrorNumber = number;
        scriptErrorString = message;
    }
    bool failed() const { return scriptErrorNumber != 0; }
};
