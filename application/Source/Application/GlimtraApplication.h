#pragma once

#include "UserPresetsController.h"

#include <QString>

// Entry point of the recorder program; glimtra-hd's main() only calls this.
namespace GlimtraApplication {

inline const QString kApplicationName = QStringLiteral("Glimtra HD");

// How the main window makes its capture sessions (set before run()).
void setSessionFactory(UserPresetsController::SessionFactory factory);

// Runs the application with the process's arguments and answers its exit status.
int run(int argc, char **argv);

} // namespace GlimtraApplication
