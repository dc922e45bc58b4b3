#include "Publishing.h"

#include "DoneBarView.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Recording.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "RecordingsController.h"
#include "UploadController.h"
#include "VMRException.h"
#include "VMRUploaderClient.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// The bar's controller, tied to the client's notices for as long as it lives.
class AttachedUploadController : public UploadController {
public:
    AttachedUploadController(VMRUploaderClient& client, RecordingsController* recordings) : UploadController(&client), client_(client)
    {
        auto& center = NotificationCenter::defaultCenter();
        tokens_.append(center.addObserver(kUploaderProxyInitialized, &client, [&client, recordings](const Notification&) {
            if (!recordings)
                return;
            recordings->setUploaderClient(&client);
            recordings->uploaderProxyInitialized();
        }));
        tokens_.append(center.addObserver(kVMRHDUploadControllerShowUploadManager, nullptr,
                                          [&client](const Notification&) { client.showUploaderUI(); }, true));
        // A hosting upload under way: the framework's first-time prompt for its item, which is
        // the notice's sender (only items this client still knows are taken).
        tokens_.append(center.addObserver(kVMRTandrelRequestIntroWindow, nullptr, [&client](const Notification& n) {
            const auto media = client.knownMedia(n.sender);
            if (!media || !client.libraryLoaded())
                return;
            try {
                client.doFirstTimePromptAboutUploading(media, nullptr);
            } catch (const VMRException& e) {
                VMR_LOG_ERROR(Uploader, "%@", e.description());
            }
        }, true));
        // A failed publish takes its first-time prompt down. A prompt that has only just come up
        // is left for the user to read by the first hide, so it is asked again once it has been
        // up for its least time.
        tokens_.append(center.addObserver(kVMRTandrelUploadFailed, nullptr, [this, &client](const Notification&) {
            auto hide = [&client] {
                if (!client.libraryLoaded())
                    return;
                try {
                    client.hideFirstTimeWindow();
                } catch (const VMRException& e) {
                    VMR_LOG_ERROR(Uploader, "%@", e.description());
                }
            };
            hide();
            QTimer::singleShot(kFirstTimePromptLeastMs + 100, &timers_, hide);
        }, true));
    }
    ~AttachedUploadController() override
    {
        for (quint64 t : tokens_)
            NotificationCenter::defaultCenter().removeObserver(t);
        if (window_)
            client_.setAlternateWindowToUseForCredentials(nullptr);
    }
    void setWindow(QWidget* window)
    {
        window_ = window;
        setMainWindow(window);
        client_.setAlternateWindowToUseForCredentials(window);
    }

private:
    // How long the framework leaves a just-shown first-time prompt up when asked to hide it.
    static constexpr int kFirstTimePromptLeastMs = 1000;
    QObject timers_; // the context of this controller's timers, which end with it
    VMRUploaderClient& client_;
    QPointer<QWidget> window_;
    QList<quint64> tokens_;
};

} // namespace

std::unique_ptr<UploadController> Publishing::attach(DoneBarView* bar, RecordingsController* recordings, QWidget* mainWindow,
                                                     VMRUploaderClient* client)
{
    VMRUploaderClient& bridge = client ? *client : VMRUploaderClient::shared();
    {
        RecordingServices services = *RecordingServices::current();
        services.mediaForRecording = [&bridge](Recording* r) -> std::shared_ptr<HostedMediaService> {
            return bridge.libraryLoaded() && r ? bridge.mediaObjectForDomainObjectByPath(r->filename()) : nullptr;
        };
        RecordingServices::install(std::make_shared<const RecordingServices>(std::move(services)));
    }
    auto controller = std::make_unique<AttachedUploadController>(bridge, recordings);
    controller->setWindow(mainWindow);
    if (bar)
        bar->setUploadController(controller.get());
    controller->loadServicesOnThread();
    return controller;
}
