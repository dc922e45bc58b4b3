// The recordings bar's publishing: the services menu of the tiles' upload buttons and the upload
// of the selected recordings.

#include "DoneBarView.h"

#include "HostingServices.h"
#include "Recording.h"
#include "RecordingsController.h"
#include "UploadController.h"
#include "UploadJobFactory.h"
#include "Log.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRUploaderClient.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QPointer>

namespace {

// The quick-edit item's represented object: held weakly, so that the menu keeps no item of the
// hosting library alive.
using QuickEditMedia = std::weak_ptr<HostedMediaService>;

} // namespace

// The former controller's handler is cleared before the pointer changes, so a controller that was
// swapped out can't refresh this bar's menus later. Null detaches only: the menus keep the entries
// they have.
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
    // The services may have finished loading before the handler was in place; the menus are then
    // filled at once.
    if (controller->servicesLoaded())
        performUpdateOfServices();
}

void DoneBarView::performUpdateOfServices()
{
    if (!uploadController_)
        return;
    // The main menu is null until setMainUploadMenu() has handed one over, hence the check.
    for (QMenu* menu : {servicesMenu_, mainUploadMenu_.data()})
        if (menu)
            uploadController_->reloadUploadMenu(menu, [this](const QString& service) { uploadRecordings(service); });
}

void DoneBarView::setMainUploadMenu(QMenu* menu)
{
    mainUploadMenu_ = menu;
    if (!menu)
        return;
    // Its service items follow the selection as the bar's own do.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        // The states are worked out at the moment the menu opens, so a change of selection in
        // between needs no update of its own.
        for (QAction* item : menu->actions())
            item->setEnabled(validateMenuItem(item));
    });
    if (uploadController_ && uploadController_->servicesLoaded())
        performUpdateOfServices();
}

// Items without the upload tag, and null, count as enabled. An upload item carries its service's
// name as data and needs that service to be ready and at least one recording to be selected.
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
        // Convert starts the mixdown and ends the call with no upload started here. The other
        // answer goes on with the files as they are.
        if (answer == VMRAlert::kAlertDefaultReturn) {
            controller_->mixAudioDownTo2ch();
            return;
        }
    }
    const bool hosting = service == kVMRUploadServiceName();
    if (hosting) {
        try {
            if (uploadController_->client().isPrefsFileLocked())
                return;
        } catch (const VMRException& e) {
            // No hosting framework: the upload controller's job creation says so on the tile.
            VMR_LOG_ERROR(Application, "%@", e.description());
        }
    }
    const int started = uploadController_->uploadRecordings(selected, service);
    const UserDefaults& defaults = UserDefaults::standard();
    // With two recordings selected and one upload started, selected.first() might be the one that
    // did not start; so the quick edit window opens only when a single recording was selected and
    // its upload began.
    if (hosting && started == 1 && selected.size() == 1 && defaults.boolForKey(QStringLiteral("allowQuickEdit")) &&
        defaults.boolForKey(QStringLiteral("dontShowFirsTimePublishingNotification")))
        openQuickEdit(selected.first()->vmrMedia());
}

void DoneBarView::openQuickEdit(const std::shared_ptr<HostedMediaService>& media)
{
    if (!media || !uploadController_)
        return;
    // This also runs from a menu action's slot, and exceptions must not travel through Qt's signal
    // delivery, so a failure of the client ends as a log line.
    try {
        uploadController_->client().showQuickEditWindow(media);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "%@", e.description());
    }
}

void DoneBarView::showQuickEdit(const QAction* item)
{
    // lock() gives null once the media item has gone, and openQuickEdit() then does nothing.
    if (item)
        openQuickEdit(item->data().value<QuickEditMedia>().lock());
}

void DoneBarView::showUploadMenu(Recording* recording)
{
    // The recording arrives as a bare pointer from a notification, so it is looked up by address
    // among the arranged ones before it is used.
    if (!controller_ || !recording || !arranged().contains(recording))
        return;
    // The menu's uploads act on the selection, so the clicked recording has to become the
    // selection before the items are validated below.
    controller_->setSelectedObjects({recording});
    const QPoint pointer = QCursor::pos();
    if (uploadController_) {
        // The hosting framework's popups attach where the user clicked.
        uploadController_->client().rememberWhereMouseClickedForTandrel(pointer);
        if (uploadController_->servicesLoaded()) {
            const auto media = recording->vmrMedia();
            const QList<QAction*> items = servicesMenu_->actions();
            // The quick edit item has the second place. value(1) is null in a menu with a single
            // entry, and inserting before null appends.
            QAction* second = items.value(1);
            const bool hasQuickEdit = second && second->property("tag").toInt() == UCQuickEditTag;
            if (media && media->published()) {
                if (!hasQuickEdit) {
                    second = new QAction(tr("Quick Edit..."), servicesMenu_);
                    second->setProperty("tag", UCQuickEditTag);
                    connect(second, &QAction::triggered, this, [this, second] { showQuickEdit(second); });
                    servicesMenu_->insertAction(items.value(1), second);
                }
                // Set at each opening, because the same item is reused for whichever recording is
                // clicked next.
                second->setData(QVariant::fromValue(QuickEditMedia(media)));
            } else if (hasQuickEdit) {
                servicesMenu_->removeAction(second);
                // removeAction() takes the item out of the menu without deleting it.
                second->deleteLater();
            }
        }
    }
    for (QAction* item : servicesMenu_->actions())
        item->setEnabled(validateMenuItem(item));
    servicesMenu_->popup(pointer);
}
