// The recordings bar's publishing: the services menu of the tiles' upload buttons and the upload
// of the selected recordings.

#include "DoneBarView.h"

#include "Recording.h"
#include "RecordingsController.h"
#include "UploadController.h"
#include "UploadJobFactory.h"
#include "Log.h"
#include "VMRAlert.h"
#include "VMRUploaderClient.h"

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>

void DoneBarView::setUploadController(UploadController* controller)
{
    if (uploadController_)
        uploadController_->setServicesLoadedHandler(nullptr);
    uploadController_ = controller;
    if (!controller)
        return;
    controller->setDoneBar(this);
    // The controller may outlive the bar.
    QPointer<DoneBarView> self(this);
    controller->setServicesLoadedHandler([self] {
        if (self)
            self->performUpdateOfServices();
    });
    if (controller->servicesLoaded())
        performUpdateOfServices();
}

void DoneBarView::performUpdateOfServices()
{
    if (uploadController_)
        uploadController_->reloadUploadMenu(servicesMenu_, [this](const QString& service) { uploadRecordings(service); });
}

bool DoneBarView::validateMenuItem(const QAction* item) const
{
    if (!item || item->property("tag").toInt() != UCUploadTag)
        return true;
    return uploadController_ && controller_ && uploadController_->serviceReady(item->data().toString()) &&
           !controller_->copyOfSelectedObjects().isEmpty();
}

void DoneBarView::uploadRecordings(const QString& service)
{
    if (!uploadController_ || !controller_)
        return;
    const QList<Recording*> selected = controller_->copyOfSelectedObjects();
    if (controller_->anySelectedRecordingHasOverTwoChannels(selected)) {
        const int answer = VMRAlert::alertWithMessageText(tr("At least one of the selected files needs its audio converted prior to upload"),
                                                          tr("Convert"), tr("I'll take my chances"), QString(),
                                                          tr("Online web video prefers a 2ch Stereo mix. Would you like to convert the audio?"))
                               ->runModal();
        if (answer == VMRAlert::kAlertDefaultReturn) {
            controller_->mixAudioDownTo2ch();
            return;
        }
    }
    if (service == kVMRUploadServiceName()) {
        try {
            if (VMRUploaderClient::shared().isPrefsFileLocked())
                return;
        } catch (const VMRException& e) {
            // No hosting framework: the upload controller's job creation says so on the tile.
            VMR_LOG_ERROR(Application, "%@", e.description());
        }
    }
    uploadController_->uploadRecordings(selected, service);
}
