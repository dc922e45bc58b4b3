#pragma once
// The table of named entry points through which the capture plug-in offers its classes: the
// plug-in's exported registration function fills it when the plug-in is loaded, and the loader
// looks the classes up by name. A class that is known but offers no session factory is a
// plug-in of the wrong kind. Thread-safe.

#include "VMRAVFoundationProtocols.h"

#include <functional>
#include <optional>

struct VMRAVFoundationClass {
    std::function<std::shared_ptr<VMRAVFoundation>()> createSession;
    std::function<std::shared_ptr<FrameDifferenceCalculator>()> createCalculator;
};

namespace VMRAVFoundationEntryPoints {

void registerClass(const QString& name, VMRAVFoundationClass entry);
std::optional<VMRAVFoundationClass> classNamed(const QString& name);
// The identifier a loaded plug-in registers itself under, once it has registered its classes.
void registerBundleIdentifier(const QString& identifier);
bool bundleWithIdentifierIsKnown(const QString& identifier);

} // namespace VMRAVFoundationEntryPoints

// The one symbol a capture plug-in exports: it registers the plug-in's classes and identifier.
extern "C" {
using VMRAVFoundationRegisterFunction = void (*)();
}
inline constexpr const char* kVMRAVFoundationRegisterSymbol = "VMRAVFoundationRegisterClasses";
inline const QString kVMRAVFoundationBundleIdentifier = QStringLiteral("com.velmarook.VMRAVFoundation");
