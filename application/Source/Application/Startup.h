#pragma once
// The start-up sequence, run once when launching has finished: the graphics check (one context
// per display of the renderer that grabs, made and destroyed at once), the codec-pack thread,
// the factory presets of an empty presets store, the hand-over to the main window controller,
// the renaming of menus to the application's name, and, a second later, the hosting
// framework's intro (with the newest recording as the first item to publish when the user
// tries the service at once).
//
// Main thread, except the codec-pack thread, which the destructor joins.

#include "Model.h"
#include "Threads.h"
#include "VMRException.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class AttributedString;
class GlimtraAppDelegate;
class ObjectContext;
class QAction;
class RecordingsController;
class SoftwareUpdateController;
class QWidget;
class UserPresetsController;
class VMRUploaderClient;

class Startup : public ModelDelegate {
public:
    explicit Startup(GlimtraAppDelegate* delegate);
    ~Startup() override;
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    void setUserController(UserPresetsController* controller) { userController_ = controller; }
    void setMainWindow(QWidget* window) { mainWindow_ = window; }
    void setUpdateController(SoftwareUpdateController* controller) { updateController_ = controller; }
    void setRecordingsController(RecordingsController* controller) { recordingsController_ = controller; }
    // Without one there is no intro.
    void setUploaderClient(VMRUploaderClient* client) { uploaderClient_ = client; }
    // Brings the taskbar-icon state of the user's configuration in line with its setting.
    void upgradeLSUIElement();

    // The display name of the application.
    static QString applicationName();

    void applicationStarted();
    // False (after the alert, with the application asked to end) when a step failed.
    bool checkGraphicsSubsystem();
    void failWithException(const QString& message, const VMRException& exception);
    void checkForBuggyComponents() {}
    // True once a start-up step has failed and the application is ending.
    bool failed() const { return failed_; }

    // Makes a context on a display and destroys it; raises what context creation raises.
    // Tests put their own in place.
    using ContextCheck = std::function<void(uint32_t displayID)>;
    void setContextCheck(ContextCheck check) { contextCheck_ = std::move(check); }
    // The displays whose contexts the graphics check made, in order.
    const QList<uint32_t>& checkedDisplays() const { return checkedDisplays_; }

    // Presets store delegate: fills a store that holds no preset.
    void managedObjectContextCreated(ObjectContext* context) override;
    void createScratchPreset(ObjectContext* context);
    static std::shared_ptr<AttributedString> stringToHtml(const QString& text);

    void fixMenus();
    static void fixMenus(const QList<QAction*>& items, const QString& applicationName);
    // The title with the product name (with or without the edition word) as the application's.
    static QString fixedTitle(const QString& title, const QString& applicationName);

    // The intro is asked for this long after the start-up sequence.
    static constexpr int kUploadIntroDelayMs = 1000;
    // Asks the hosting framework to show its intro once for this product.
    void showUploadIntroWindow();
    // The intro's questions: with no recording yet there is nothing to publish, so it counts as
    // shown; and the try-it-now button, which gives an empty library the newest recording,
    // selected.
    bool shownIntroWindowBefore(bool marked) const;
    void tryingUploaderNow();

    // Waits for the codec-pack thread (it ends by itself soon after start).
    void joinCodecThread();

private:
    void unregisterPerianComponents();

    GlimtraAppDelegate* delegate_;
    UserPresetsController* userController_ = nullptr;
    QWidget* mainWindow_ = nullptr;
    SoftwareUpdateController* updateController_ = nullptr;
    RecordingsController* recordingsController_ = nullptr;
    VMRUploaderClient* uploaderClient_ = nullptr;
    ContextCheck contextCheck_;
    QList<uint32_t> checkedDisplays_;
    NamedThread codecThread_;
    bool started_ = false;
    bool failed_ = false;
};
