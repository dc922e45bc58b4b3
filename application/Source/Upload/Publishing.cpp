#include "Publishing.h"

#include "DoneBarView.h"
#include "NotificationCenter.h"
#include "Recording.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "RecordingsController.h"
#include "UploadController.h"
#include "VMRUploaderClient.h"

namespace {

// The bar's controller, tied to the client's notices for as long as it lives.
class AttachedUploadController : public UploadController {
public:
    AttachedUploadController(VMRUploaderClient& client, RecordingsController* recordings) : UploadController(&client)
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
    }
    ~AttachedUploadController() override
    {
        for (quint64 t : tokens_)
            NotificationCenter::defaultCenter().removeObserver(t);
    }

private:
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
    controller->setMainWindow(mainWindow);
    if (bar)
        bar->setUploadController(controller.get());
    controller->loadServicesOnThread();
    return controller;
}
