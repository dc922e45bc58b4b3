#pragma once
// The application's one way into publishing: discovers the upload services on a thread of its
// own (refreshing and installing the shipped ones), builds the upload menus, starts the uploads
// of the recordings chosen in the recordings bar (a sheet per recording, then the service's job
// handed to the recording), and shows a recording's last upload failure in a small popup under
// its link button.
//
// Threads: main thread, except the discovery thread, which only replaces the service list as a
// whole and then tells the main thread.

#include "Threads.h"
#include "UploadJobFactory.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>

class DoneBarView;
class QLabel;
class QMenu;
class Recording;
class UploadWindowController;
class VMRUploadWindowController;
class VMRUploaderClient;

// The tag of every upload-service menu item.
inline constexpr int UCUploadTag = 301;
// The tag of the recordings bar's quick-edit item (a published recording's title and description).
inline constexpr int UCQuickEditTag = 302;

// A recording's failure popup: its title and the failure text, sized to the text; a click closes it.
class UploadErrorController : public QWidget {
    Q_OBJECT
public:
    explicit UploadErrorController(QWidget* parent = nullptr);
    void populateWithErrorFrom(Recording* recording);
    // Grows or shrinks the window to the text: text height + the window's margin + 10.
    void resizeToFitErrorText();
    static float heightForString(const QString& text, const QFont& font, float width);
    QLabel* errorTitle() const { return title_; }
    QLabel* errorDescription() const { return description_; }
    std::function<void()> onClick;
    // A press anywhere in the program outside the popup and outside this area (global
    // coordinates: the link button that opens and closes it) closes it.
    std::function<void()> onClickElsewhere;
    QRect keepOpenArea;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel *title_ = nullptr, *description_ = nullptr;
};

class UploadController {
public:
    explicit UploadController(VMRUploaderClient* client = nullptr);
    virtual ~UploadController();

    void setMainWindow(QWidget* window) { mainWindow_ = window; }
    void setDoneBar(DoneBarView* bar);

    // Starts discovery unless the list is there already (force: always).
    void loadServicesOnThread(bool force = false);
    // Runs discovery on the calling thread (the discovery thread's work).
    void loadServices();
    void updateScripts();
    // Waits for a discovery that is running.
    void waitForDiscovery();
    bool servicesLoaded() const { return servicesLoaded_.load(); }
    // Called on the main thread once a discovery has finished.
    void setServicesLoadedHandler(std::function<void()> handler) { loadedHandler_ = std::move(handler); }
    static std::shared_ptr<const UploadServiceList> services();
    // Replaces the process-wide list (discovery; tests).
    static void setServices(std::shared_ptr<const UploadServiceList> list);
    static void removeServiceWithName(const QString& name, UploadServiceList& list);

    bool serviceReady(const QString& name) const;
    // The hosting item, a separator, one item per script service; each with tag 301 (the
    // action's "tag" property) and the service name as its data; triggered runs uploadTo.
    void reloadUploadMenu(QMenu* menu, std::function<void(const QString& service)> uploadTo);

    // The number of jobs started; 0 at once when a recording is busy uploading or compressing.
    int uploadRecordings(const QList<Recording*>& recordings, const QString& serviceName);
    bool shouldReplaceThisUpload(Recording* recording);

    void showErrorFor(Recording* recording);
    void hideErrorFor(Recording* recording);
    UploadErrorController* errorPopupFor(Recording* recording) const { return popups_.value(recording); }

    UploadWindowController* controller();
    VMRUploadWindowController* vmrController();
    // The bridge to the hosting framework that the controller's hosting uploads go through.
    VMRUploaderClient& client();
    // Loads the hosting library when no other program holds it.
    void loadHostingLibrary();

private:
    VMRUploaderClient* client_ = nullptr;
    QPointer<QWidget> mainWindow_;
    QPointer<DoneBarView> doneBar_;
    std::unique_ptr<UploadWindowController> controller_;
    std::unique_ptr<VMRUploadWindowController> vmrController_;
    std::atomic<bool> servicesLoaded_{false};
    std::function<void()> loadedHandler_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    NamedThread discovery_;
    QHash<Recording*, QPointer<UploadErrorController>> popups_;
    quint64 hideObserver_ = 0;
    quint64 errorObserver_ = 0;
};
