#pragma once
// Whether the screen-capture session can be used, and the sessions (and difference
// calculators) of the capture plug-in, made by class name after the plug-in has been loaded
// once, on first demand. The plug-in is the shared object "VMRAVFoundation.so" in the
// application's private frameworks folder: <folder of the executable>/../lib/glimtra-hd/
// PrivateFrameworks, or $GLIMTRA_PRIVATE_FRAMEWORKS when set.
//
// Threads: any. The first load is serialised; a failed load is not retried in the life of the
// process.

#include "VMRAVFoundationProtocols.h"
#include "Version.h"

#include <atomic>
#include <mutex>

class VMRAVFoundationLoader {
public:
    inline static const QString kVMRAVFoundationDomain = QStringLiteral("kVMRAVFoundationDomain(Loader)");
    // The user default that chooses the capture session over the damage-driven copy grabber.
    inline static const QString kUseScreenCaptureSession = QStringLiteral("useScreenCaptureSession");
    inline static const QString kPluginFileName = QStringLiteral("VMRAVFoundation.so");

    // Nothing in the system calls it; kept for tools.
    static std::shared_ptr<FrameDifferenceCalculator> frameDifferenceCalculator(VMRError* error);
    // A new session, or null with *error set by the call that attempted the load. Raises
    // "ClassLoadError" when the plug-in loaded but lacks the session class or its factory.
    static std::shared_ptr<VMRAVFoundation> createVMRAVFoundationInstance(VMRError* error);
    static void createError(const QString& message, VMRError* error);
    // The system qualifies, and either this is a Wayland session or the user default
    // "useScreenCaptureSession" (registered NO) is on.
    static bool availableOnThisOS();
    static bool availableOnThisOS(const Version& system);

    // What the recording cannot have on this session, for the panes and the log: empty on X11;
    // on Wayland, where other programs' keys and clicks never reach us, the sentence that says so.
    static QString inputNoticeOnThisSession();

    static QString privateFrameworksPath();
    static bool attemptedFrameworkLoad();
    static bool attemptedFrameworkLoaded();

    // One load of the plug-in from one folder. The process has one (behind the static calls);
    // tests make their own.
    class FrameworkLoad {
    public:
        explicit FrameworkLoad(QString privateFrameworksPath);
        // Loads on the first call; answers whether the plug-in is usable. Only the call that
        // made the attempt sets *error.
        bool load(VMRError* error);
        std::shared_ptr<VMRAVFoundation> createVMRAVFoundationInstance(VMRError* error);
        std::shared_ptr<FrameDifferenceCalculator> frameDifferenceCalculator(VMRError* error);
        bool attempted() const { return attempted_.load(); }
        bool loaded() const { return loaded_.load(); }

    private:
        QString folder_;
        std::mutex lock_;
        std::atomic<bool> attempted_{false};
        std::atomic<bool> loaded_{false};
    };

private:
    static FrameworkLoad& processLoad();
};
