#pragma once
// One program per session: a program that offers itself under a well-known name on the user's
// session bus finds there whether a copy of it runs already, and hands over to that copy by
// asking it to come forward (org.freedesktop.Application.Activate on the object path, with an
// empty a{sv} of platform data), as the desktop's application launchers do.
//
// Main thread, with a QCoreApplication.

#include <QString>

namespace RunningInstance {

enum class Outcome {
    NoneRunning, // nobody holds the name (or there is no session bus): this process is the one
    HandedOver,  // the running copy took the request
    NoAnswer,    // a process holds the name but did not answer; error says why
};

Outcome activate(const QString& service, const QString& path, QString* error = nullptr);

} // namespace RunningInstance
