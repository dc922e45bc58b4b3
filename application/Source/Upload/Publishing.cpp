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

#include <QCoreApplication>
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
            // Each recording holds its item from now on, so that the item's reports reach it
            // whoever starts its work.
            for (Recording* r : recordings->copyOfArrangedObjects()) {
                try {
                    if (r->isFault() && !r->isDeleted())
                        (void)r->alias(); // read in from the store, as the tile will be
                } catch (const std::exception& e) {
                    VMR_LOG_ERROR(Uploader, "Skipping a recording that cannot be read: %@", QString::fromUtf8(e.what()));
                    continue;
                }
                if (!r->isFault() && !r->isDeleted())
                    (void)r->vmrMedia();
            }
        }));
        if (recordings)
            client.setItemReports(itemReportsFor(recordings));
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
        client_.setItemReports({});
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
    // A publish that the recording's own upload job did not run (one pressed in the library):
    // its failure is kept on the recording as the job's would be, so that its tile shows it and
    // offers its popup; a later success there clears it. A recording with a job attached is
    // told by its job.
    VMRUploaderClient::ItemReports itemReportsFor(RecordingsController* recordings)
    {
        std::weak_ptr<int> alive = reportsAlive_;
        VMRUploaderClient::ItemReports reports;
        reports.failed = [alive, recordings](const std::shared_ptr<HostedMediaService>& media, int code, const QString& error) {
            performOnMainThread([alive, recordings, media, code, error] {
                if (!alive.lock())
                    return;
                Recording* r = recordings->recordingForMediaObject(media);
                if (!r || r->hasUploaderStage())
                    return;
                const QString message = error.isEmpty() ? QCoreApplication::translate("VMRHostingUploadJob", "Unknown") : error;
                // A take deleted from the bar waits to be unpublished: that is what failed, and
                // the take stays, telling it.
                const bool unpublishing = media->isMarkedForRemoval();
                VMR_LOG_ERROR(Uploader, unpublishing ? "Unpublishing %@ failed: %@" : "Publishing %@ failed: %@", media->path(), message);
                r->setLastErrorAction(unpublishing ? QCoreApplication::translate("Recording", "unpublish")
                                                   : QCoreApplication::translate("Recording", "upload"));
                r->setLastErrorCode(code);
                r->setLastErrorMessage(message);
            }, false);
        };
        reports.completed = [alive, recordings](const std::shared_ptr<HostedMediaService>& media) {
            performOnMainThread([alive, recordings, media] {
                if (!alive.lock())
                    return;
                Recording* r = recordings->recordingForMediaObject(media);
                if (!r || r->hasUploaderStage() || media->hasLastError() || !media->published())
                    return;
                r->setLastErrorMessage(QString());
                r->updateUploadURLFromMedia(media);
                r->setHasBeenUploaded(!r->uploadURL().isEmpty());
            }, false);
        };
        return reports;
    }

    // How long the framework leaves a just-shown first-time prompt up when asked to hide it.
    static constexpr int kFirstTimePromptLeastMs = 1000;
    QObject timers_; // the context of this controller's timers, which end with it
    std::shared_ptr<int> reportsAlive_ = std::make_shared<int>(0);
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
