#pragma once
// Turns one message of the logging package into the text of one line:
//   [date ][thread] [file method] message
// The thread is the one that formats the line: "Main" for the main thread, "Thread N" for the
// others, numbered in the order in which they first format a line.

#include "LogPackage.h"

class ThreadLogger : public LogFormatter {
public:
    ThreadLogger();

    bool includeDate() const { return includeDate_; }
    void setIncludeDate(bool on) { includeDate_ = on; }
    bool includeClassAndMethod() const { return includeClassAndMethod_; }
    void setIncludeClassAndMethod(bool on) { includeClassAndMethod_ = on; }

    QString formatLogMessage(const LogMessage& message) override;
    static QString getNameForCurrentThread();

private:
    bool includeDate_ = false;
    bool includeClassAndMethod_ = false;
};
