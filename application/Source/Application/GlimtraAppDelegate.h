#pragma once
// The application delegate: owner of the two stores (presets "GlimtraHD.xml", recordings
// "GlimtraRecordings.xml") and of the one shared undo history, and the answerer of save,
// reopen and quit. There is one per process; it registers the user defaults before any other
// object reads one.
//
// Quitting: every request to end (the Quit menu, the window's close, SIGTERM, terminate() of
// the application helpers) goes through terminate(), which asks applicationShouldTerminate().
// A later answer is given with replyToApplicationShouldTerminate(); while one is pending further
// requests are ignored. When the application really ends, kApplicationWillTerminate is posted
// (main thread) and the event loop ends, whatever windows are open.
//
// A request from the session (SIGTERM at logout or from `kill`) is never refused: the open
// alerts and dialogs are dismissed (VMRAlert::dismissForQuit), the questions about running work
// answer "Terminate", and a recording in progress is stopped as at any quit.
//
// Main thread.

#include "ApplicationServices.h"

#include <QString>

#include <memory>
#include <optional>

class Model;
class ObjectContext;
class Startup;
class UndoManager;
class UserPresetsController;
class VMRUndoManager;

inline const QString kApplicationWillTerminate = QStringLiteral("NSApplicationWillTerminateNotification");

enum class TerminateReply { Cancel = 0, Now = 1, Later = 2 };

class GlimtraAppDelegate : public ApplicationServices {
public:
    GlimtraAppDelegate();
    ~GlimtraAppDelegate() override;
    GlimtraAppDelegate(const GlimtraAppDelegate&) = delete;
    GlimtraAppDelegate& operator=(const GlimtraAppDelegate&) = delete;

    // The process's delegate, or null when none has been made (tools and tests without one).
    static GlimtraAppDelegate* asApplicationDelegate();
    static VMRUndoManager* undoManagerFromDelegate();
    // The platform undo manager under it (Edit > Undo's history), or null without a delegate.
    static UndoManager* historyFromDelegate();

    VMRUndoManager* vmrUndoManager() const { return undoManager_.get(); }
    // The shared history's platform undo manager, for every window (the shared framework's
    // audio channels register their volume changes through it).
    UndoManager* windowWillReturnUndoManager(QWidget* window) override;

    // The stores, made on first use; asking for a context opens the store. The presets store
    // tells the start-up object when its context is made (it fills an empty store).
    Model* model();
    Model* recordingsModel();
    ObjectContext* managedObjectContext();
    // Null when the recordings store has no model in this build or cannot be opened.
    ObjectContext* recordingsManagedObjectContext();
    // An unreadable presets store (a folder or an unreadable file where the store should be)
    // has been met: the user saw "Error opening settings" and the application is ending.
    bool presetsStoreUnreadable() const { return presetsStoreUnreadable_; }

    void setLifecycle(Startup* lifecycle) { lifecycle_ = lifecycle; }
    Startup* lifecycle() const { return lifecycle_; }
    void setUserPresetsController(UserPresetsController* controller) { controller_ = controller; }
    UserPresetsController* userPresetsController() const { return controller_; }

    // Saves the presets store, then (when that worked) the recordings store; a failure is shown.
    bool saveAction();

    void applicationDidFinishLaunching();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    TerminateReply applicationShouldTerminate();

    // Asks to end the application (see the top of this file).
    void terminate();
    void terminateFromSession();
    bool quitFromSession() const { return fromSession_; }
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool terminationPending() const { return terminationPending_; }
    // Posts kApplicationWillTerminate once and quits the event loop.
    void finishTermination();
    bool terminating() const { return terminating_; }

private:
    bool presetsStoreReadable();

    std::unique_ptr<VMRUndoManager> undoManager_;
    std::unique_ptr<Model> model_;
    std::unique_ptr<Model> recordingsModel_;
    bool recordingsUnavailable_ = false;
    bool presetsStoreUnreadable_ = false;
    Startup* lifecycle_ = nullptr;
    UserPresetsController* controller_ = nullptr;
    bool terminationPending_ = false;
    bool asking_ = false;
    std::optional<bool> earlyReply_;
    bool terminating_ = false;
    bool fromSession_ = false;
};
