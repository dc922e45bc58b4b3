// The plug-in's one export: registers the session class and the difference calculator with the
// loader's table of entry points.
#include "SimpleDifferenceCalculator.h"
#include "VMRAVFoundationEntryPoints.h"
#include "VMRAVFoundationImpl.h"

extern "C" __attribute__((visibility("default"))) void VMRAVFoundationRegisterClasses()
{
    VMRAVFoundationEntryPoints::registerClass(QStringLiteral("VMRAVFoundationSession"),
                                              {[] { return VMRAVFoundationSession::createSession(); }, nullptr});
    VMRAVFoundationEntryPoints::registerClass(QStringLiteral("SimpleDifferenceCalculator"),
                                              {nullptr, [] { return std::make_shared<SimpleDifferenceCalculator>(); }});
    VMRAVFoundationEntryPoints::registerBundleIdentifier(kVMRAVFoundationBundleIdentifier);
}
