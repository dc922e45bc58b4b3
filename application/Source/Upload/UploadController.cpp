/*
 * Carries an upload from service discovery to a job on a recording, and shows the failure if one
 * is recorded. Discovery publishes a read-only list in processServices, guarded by servicesLock;
 * menus, readiness checks and uploads take a shared pointer to it and work on that snapshot.
 * uploadRecordings finds the service by name, gets a job description from a sheet, and gives the
 * job built from it to the recording. Errors travel back as notifications, which open or close a
 * popup kept in popups_ under its recording. The destructor has to stop these sources of calls
 * before the object goes.
 */
#include "UploadController.h"

#include "DoneBarView.h"
#include "Format.h"
#include "HostingServices.h"
#include "LayerButton.h"
#include "Log.h"
#include "NSWorkspace+VMR_Additions.h"
#include "NotificationCenter.h"
#include "Recording.h"
#include "RecordingLayer.h"
#include "RecordingsBarServices.h"
#include "Support.h"
#include "UploadJob.h"
#include "UploadWindowController.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRUploaderClient.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <cfloat>
#include <cmath>

namespace {

QString localized(const char* text) { return QCoreApplication::translate("UploadController", text); }

std::mutex servicesLock;
std::shared_ptr<const UploadServiceList> processServices;

} // namespace

// ---- the failure popup ----

UploadErrorController::UploadErrorController(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    // Keeps the keyboard focus where it was, so a failure popping up does not interrupt typing.
    setAttribute(Qt::WA_ShowWithoutActivating);
    title_ = new QLabel(this);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    title_->setAlignment(Qt::AlignCenter);
    description_ = new QLabel(this);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(title_);
    layout->addWidget(description_);
    // The width of 240 stays; resizeToFitErrorText later changes the height alone.
    resize(240, 80);
}

void UploadErrorController::populateWithErrorFrom(Recording* recording)
{
    const QString action = recording->lastErrorAction().isEmpty() ? QStringLiteral("process") : recording->lastErrorAction();
    title_->setText(stringWithFormat(localized("Failed to %@"), action));
    description_->setText(recording->lastErrorMessage());
}

// Measures the text wrapped at the given width. The practically unlimited height lets the result
// depend on the wrapping alone.
float UploadErrorController::heightForString(const QString& text, const QFont& font, float width)
{
    const QRectF used = QFontMetricsF(font).boundingRect(QRectF(0, 0, width, FLT_MAX), Qt::AlignHCenter | Qt::TextWordWrap, text);
    return float(used.height());
}

// Needs the text to be set and must run before the popup is placed. With a window 80 high and a
// description 40 high, margin is 40; a text height of 51.2 makes the description 52 and the window
// 52 + 40 + 10 = 102.
void UploadErrorController::resizeToFitErrorText()
{
    // The popup has not been shown yet, so the layout is applied by hand here. Without that the
    // label's width, which decides the wrapping, and its height would not be the laid-out ones.
    layout()->activate();
    layout()->setGeometry(rect());
    const float text = heightForString(description_->text(), description_->font(), float(description_->width()));
    const int margin = height() - description_->height();
    // The layout would otherwise hand the label back its old height.
    description_->setFixedHeight(int(std::ceil(text)));
    setFixedHeight(int(std::ceil(text)) + margin + 10);
}

void UploadErrorController::mousePressEvent(QMouseEvent*)
{
    if (onClick)
        onClick();
}

void UploadErrorController::showEvent(QShowEvent* event)
{
    // The filter sits on the application object so that it sees presses meant for other windows
    // too. It is tied to visibility: hideEvent takes it off again, so a hidden popup does not
    // react to presses.
    qApp->installEventFilter(this);
    QWidget::showEvent(event);
}

void UploadErrorController::hideEvent(QHideEvent* event)
{
    qApp->removeEventFilter(this);
    QWidget::hideEvent(event);
}

bool UploadErrorController::eventFilter(QObject* watched, QEvent* event)
{
    // A press inside the popup is left to mousePressEvent, and one inside keepOpenArea to the
    // button there. The filter only watches: it passes the event on, so the press still reaches
    // its target.
    if (event->type() == QEvent::MouseButtonPress && onClickElsewhere) {
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        if (!frameGeometry().contains(at) && !keepOpenArea.contains(at)) {
            // Closed once the press has been handled: the handler may still look at it.
            const auto close = onClickElsewhere;
            // The popup is the context object, so the queued call is dropped if the popup is
            // destroyed first. The callback is copied because the member could change before the
            // call runs. One press may queue several calls; hideErrorFor does nothing from the
            // second on.
            QMetaObject::invokeMethod(this, [close] { close(); }, Qt::QueuedConnection);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- the controller ----

UploadController::UploadController(VMRUploaderClient* client) : client_(client)
{
    // An object that is not a Recording becomes null in the cast. Both handlers accept null:
    // showErrorFor returns at once, and hideErrorFor finds no popup under that key.
    errorObserver_ = NotificationCenter::defaultCenter().addObserver(
        kShowUploadError, nullptr,
        [this](const Notification& n) {
            if (auto* r = n.object.value<ManagedObject*>())
                showErrorFor(dynamic_cast<Recording*>(r));
        },
        true);
    hideObserver_ = NotificationCenter::defaultCenter().addObserver(
        kHideUploadError, nullptr,
        [this](const Notification& n) {
            if (auto* r = n.object.value<ManagedObject*>())
                hideErrorFor(dynamic_cast<Recording*>(r));
        },
        true);
}

void UploadController::setDoneBar(DoneBarView* bar) { doneBar_ = bar; }

UploadController::~UploadController()
{
    // A bar that outlives the controller no longer asks it anything.
    if (doneBar_ && doneBar_->uploadController() == this)
        doneBar_->setUploadController(nullptr);
    // The observers capture this, so they go before the members they use.
    NotificationCenter::defaultCenter().removeObserver(errorObserver_);
    NotificationCenter::defaultCenter().removeObserver(hideObserver_);
    // Dropping the token makes the completion call that loadServices queued for the main thread
    // find nothing to lock, so it skips loadedHandler_ instead of reaching into a destroyed
    // controller.
    alive_.reset();
    // The discovery thread calls methods of this object and has to end before the members are
    // destroyed.
    waitForDiscovery();
    // A popup already destroyed along with its parent window reads as null here, and deleting null
    // does nothing.
    for (const auto& popup : std::as_const(popups_))
        delete popup.data();
}

VMRUploaderClient& UploadController::client() { return client_ ? *client_ : VMRUploaderClient::shared(); }

// Created on first use with the main window known at that moment; a later setMainWindow does not
// rebuild it.
UploadWindowController* UploadController::controller()
{
    if (!controller_)
        controller_ = std::make_unique<UploadWindowController>(mainWindow_);
    return controller_.get();
}

VMRUploadWindowController* UploadController::vmrController()
{
    if (!vmrController_)
        vmrController_ = std::make_unique<VMRUploadWindowController>(client());
    return vmrController_.get();
}

// Returns a snapshot that stays valid for its holder even when discovery replaces the list
// meanwhile. It is null until a list has been set, so callers check for that.
std::shared_ptr<const UploadServiceList> UploadController::services()
{
    std::lock_guard lock(servicesLock);
    return processServices;
}

void UploadController::setServices(std::shared_ptr<const UploadServiceList> list)
{
    std::lock_guard lock(servicesLock);
    processServices = std::move(list);
}

void UploadController::removeServiceWithName(const QString& name, UploadServiceList& list)
{
    list.removeIf([&](const auto& s) { return s->serviceName() == name; });
}

// The list belongs to the process, not to this controller, so one set elsewhere also makes an
// unforced call return early. A run still in progress is waited for on the calling thread, which
// keeps two runs of this controller from overlapping.
void UploadController::loadServicesOnThread(bool force)
{
    if (services() && !force)
        return;
    waitForDiscovery();
    discovery_ = NamedThread(QStringLiteral("Upload discovery"), [this] { loadServices(); });
}

void UploadController::waitForDiscovery()
{
    if (discovery_.joinable())
        discovery_.join();
}

// A failure while listing or updating is logged by the inner handler and discovery still counts as
// loaded, with whatever list was set before. The handler at the end is therefore told about failed
// runs too, and has to look at services() itself.
void UploadController::loadServices()
{
    try {
        VMR_LOG_INFO(Application, "Beginning upload service discovery at %@", UploaderFactory::uploadScriptFolder());
        try {
            // Published before updateScripts, which reads the installed services back through
            // services().
            setServices(std::make_shared<const UploadServiceList>(UploaderFactory::listServices()));
            updateScripts();
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Error while listing the upload services: %@", QString::fromUtf8(e.what()));
        }
        servicesLoaded_.store(true);
        const auto list = services();
        VMR_LOG_INFO(Application, "Service discovery completed. %ld found", long(list ? list->size() : 0));
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error loading services: %@. Uploading likely not available.", QString::fromUtf8(e.what()));
    }
    std::weak_ptr<int> alive = alive_;
    performOnMainThread(
        [this, alive] {
            if (alive.lock() && loadedHandler_)
                loadedHandler_();
        },
        false);
}

// Sorts the shipped services into those to update and those to install. With A and B shipped and
// only A installed, A is checked for a newer script and taken out of pending; B is left, gets
// installed, and the folder is listed again so that B appears.
void UploadController::updateScripts()
{
    UploadServiceList pending = UploaderFactory::availableServices();
    const auto installed = services();
    for (const auto& service : installed ? *installed : UploadServiceList()) {
        // The hosting service has no script file to update.
        if (service->isHostingService())
            continue;
        VMR_LOG_VERBOSE(Application, "Checking for update to %@", service->scriptName());
        // Done before the update is tried, so a service whose update fails is not treated as
        // missing and installed afresh below.
        removeServiceWithName(service->serviceName(), pending);
        try {
            DefaultScriptInstaller::checkAndUpdateScript(*service);
        } catch (const VMRException& e) {
            const QString message = stringWithFormat(localized("Could not update %@ script"), service->serviceName());
            const QString info = stringWithFormat(localized("Unable to update the script due to the error: %@"), e.reason());
            // Shown on the main thread while discovery waits for the answer.
            const int answer = VMRAlert::alertWithMessageText(message, QStringLiteral("OK"), localized("Support Request"), QString(), info)->runModal();
            // The mail is prepared only after the alert's second button, and the support ticket is
            // tried only when preparing the mail reports failure.
            if (answer == VMRAlert::kAlertAlternateReturn && !NSWorkspaceVMRAdditions::prepareEmail(message, info)) {
                // Without a mail program the support ticket of the diagnostics tool still reaches us.
                VMR_LOG_ERROR(Application, "Unable to prepare the support mail for: %@ - %@", message, info);
                if (!Support::kickOffSupportTicket(nullptr))
                    VMR_LOG_ERROR(Application, "Unable to start a support request either");
            }
        }
    }
    for (const auto& service : pending) {
        // Caught per service, so one failed copy does not keep the remaining ones from being
        // installed.
        try {
            DefaultScriptInstaller::installScript(service->scriptName(), service->serviceIcon(), service->serviceName());
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Failed to install the default script. %@", QString::fromUtf8(e.what()));
        }
    }
    if (pending.isEmpty())
        return;
    VMR_LOG_VERBOSE(Application, "Beginning upload service re-discovery at %@", UploaderFactory::uploadScriptFolder());
    setServices(std::make_shared<const UploadServiceList>(UploaderFactory::listServices()));
}

// Tells whether an upload to this service can be described. False before the first discovery has
// ended and for an unknown name.
bool UploadController::serviceReady(const QString& name) const
{
    if (!servicesLoaded_.load())
        return false;
    const auto list = services();
    if (!list)
        return false;
    for (const auto& s : *list) {
        if (s->serviceName() != name)
            continue;
        // A category level of 0 means the script named no category field, so nothing more is
        // needed. Otherwise the script must have supplied at least one category to choose from.
        return s->category == 0 || !s->categories().isEmpty();
    }
    return false;
}

// Can be called again on the same menu, since the old items are cleared first. The callback is
// copied into each item and may be empty.
void UploadController::reloadUploadMenu(QMenu* menu, std::function<void(const QString&)> uploadTo)
{
    menu->clear();
    const auto list = services();
    VMR_LOG_VERBOSE(Application, "Creating %ld upload service menus", long(list ? list->size() : 0));
    auto add = [&](const QString& name) {
        QAction* item = menu->addAction(name);
        item->setData(name);
        item->setProperty("tag", UCUploadTag);
        QObject::connect(item, &QAction::triggered, menu, [uploadTo, name] {
            if (uploadTo)
                uploadTo(name);
        });
    };
    // Added by name rather than from the list, so the item is there even before discovery has
    // delivered anything. The loop below skips the hosting service to avoid a second one.
    add(kVMRUploadServiceName());
    menu->addSeparator();
    if (list)
        for (const auto& s : *list)
            if (!s->isHostingService())
                add(s->serviceName());
}

bool UploadController::shouldReplaceThisUpload(Recording* recording)
{
    const QString message = stringWithFormat(localized("Replace the existing published version of %@?"), QFileInfo(recording->filename()).fileName());
    QString info = localized("ReplaceMedia Explanation");
    // An untranslated text comes back as its own key, which would mean nothing to the user; the
    // English wording replaces it.
    if (info == QLatin1String("ReplaceMedia Explanation"))
        info = QStringLiteral("This movie has already been published via tandrel. Clicking 'Replace' will unpublish the movie and re-publish it again");
    const int answer = VMRAlert::alertWithMessageText(message, localized("Replace"), localized("Tandrel Publishing Manager"), localized("Cancel"), info)->runModal();
    // Only the default button allows the replacement. The second button opens the publishing
    // manager instead and, like Cancel, leaves this recording unsent.
    if (answer == VMRAlert::kAlertDefaultReturn)
        return true;
    if (answer == VMRAlert::kAlertAlternateReturn)
        NotificationCenter::defaultCenter().postNotification(kVMRHDUploadControllerShowUploadManager);
    return false;
}

void UploadController::loadHostingLibrary()
{
    // Whether a take is published already is only known from the library: the first upload after
    // a start must not go out unasked because the library was not loaded yet.
    VMRUploaderClient& hosting = client();
    if (hosting.libraryLoaded())
        return;
    try {
        QString holder;
        // The library is opened only if the lock is granted. When it is refused, or a VMRException
        // is caught, the method still returns normally and uploadRecordings goes on with what the
        // recording knows.
        if (hosting.uploaderBundle().exclusiveLock(&holder))
            hosting.windowController();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Unable to load the publishing library: %@", e.description());
    }
}

// Handles the recordings one after another, each with its own sheet. Of three recordings, if one
// sheet gives no description and one job cannot be created, the result is 1.
int UploadController::uploadRecordings(const QList<Recording*>& recordings, const QString& serviceName)
{
    controller();
    vmrController();
    int count = 0;
    const auto list = services();
    for (const auto& service : list ? *list : UploadServiceList()) {
        if (service->serviceName() != serviceName)
            continue;
        VMR_LOG_VERBOSE(Application, "Requesting information for upload to %@, for %ld recordings", serviceName, long(recordings.size()));
        // Has to come before the loop, which asks vmrMedia() whether a recording is published
        // already.
        if (service->isHostingService())
            loadHostingLibrary();
        for (Recording* r : recordings) {
            if (r->hasUploaderStage()) {
                VMR_LOG_WARN(Application, "Can't upload to multiple places at once right now.");
                return 0;
            }
            if (r->hasCompressorStage()) {
                VMR_LOG_WARN(Application, "Can't upload while compression is in progress");
                return 0;
            }
            if (service->isHostingService()) {
                const auto media = r->vmrMedia();
                if (media && media->published()) {
                    // The lock blocks a replacement only while the synchronize setting is on. The
                    // recording is then skipped with a message and the next one is tried.
                    if (UserDefaults::standard().boolForKey(QStringLiteral("synchronizeRecordingsWithTandrel")) && media->locked()) {
                        r->setLastErrorMessage(localized("Recording locked by Tandrel Publishing manager. Please unlock and try again."));
                        continue;
                    }
                    if (!shouldReplaceThisUpload(r))
                        continue;
                    media->unpublishBlocking();
                    if (media->hasLastError())
                        r->setLastErrorMessage(media->lastErrorDescription());
                }
            }
            std::unique_ptr<UploadJobDescription> d;
            if (service->isHostingService())
                d = vmrController()->getUploadJobInfoFor(mainWindow_, r);
            else
                d = controller()->getUploadJobInfoFor(mainWindow_, r, service);
            // No description means no job for this recording. The old popup and upload information
            // are cleared only after this point, so they survive a sheet that delivers nothing.
            if (!d)
                continue;
            hideErrorFor(r);
            r->clearUploadInformation();
            try {
                r->setUploader(service->createUploadJobWith(*d));
                VMR_LOG_INFO(Application, "Created upload job for %@ -> %@", serviceName, QFileInfo(r->filename()).fileName());
                ++count;
            } catch (const VMRException& e) {
                // Leaves the recording without an uploader and with the reason as its error; the
                // loop then continues with the next recording.
                r->setUploader(nullptr);
                r->setLastErrorMessage(stringWithFormat("Failed to create upload job: %@", e.reason()));
            }
        }
    }
    return count;
}

// Works as a toggle: a second call while the popup is visible closes it. Text and size must be
// settled before the popup is moved, because the position depends on its width.
void UploadController::showErrorFor(Recording* recording)
{
    if (!recording)
        return;
    if (auto open = popups_.value(recording); open && open->isVisible()) {
        hideErrorFor(recording);
        return;
    }
    QWidget* owner = doneBar_ ? static_cast<QWidget*>(doneBar_) : mainWindow_.data();
    auto* popup = new UploadErrorController(owner ? owner->window() : nullptr);
    // The recording pointer serves hideErrorFor merely as a key and is not dereferenced there.
    popup->onClick = [this, recording] { hideErrorFor(recording); };
    popup->onClickElsewhere = [this, recording] { hideErrorFor(recording); };
    popup->populateWithErrorFrom(recording);
    popup->resizeToFitErrorText();
    // Under the centre of the tile's link button, 3 points below it.
    QPoint anchor = owner ? owner->mapToGlobal(owner->rect().center()) : QPoint();
    if (doneBar_) {
        if (RecordingLayer* tile = doneBar_->findRecordingLayerWithRecording(recording); tile && tile->linkButton()) {
            LayerButton* link = tile->linkButton();
            const QPointF centre = link->convertPointToLayer(link->bounds().center(), doneBar_->rootLayer());
            // Layer coordinates grow upwards and widget coordinates downwards, so y is flipped: in
            // a bar 100 high, a centre at 30 becomes 70.
            anchor = doneBar_->mapToGlobal(QPointF(centre.x(), doneBar_->height() - centre.y()).toPoint());
            // A press on the link button toggles the popup itself.
            const QSizeF size = link->bounds().size();
            // Centred on the anchor: for (500, 300) and a 20 by 20 button the area starts at (490,
            // 290). Without it a press on the button would also queue a close, and the two would
            // work against each other.
            popup->keepOpenArea = QRect(QPoint(int(anchor.x() - size.width() / 2), int(anchor.y() - size.height() / 2)),
                                        QSize(int(std::ceil(size.width())), int(std::ceil(size.height()))));
        }
    }
    // A popup 240 wide anchored at (500, 300) lands at (380, 303).
    popup->move(anchor.x() - popup->width() / 2, anchor.y() + 3);
    popup->show();
    popups_.insert(recording, popup);
}

void UploadController::hideErrorFor(Recording* recording)
{
    // The entry leaves the hash first, so a repeated call finds nothing. The popup is deleted
    // later because this may be running inside its own mousePressEvent.
    if (auto popup = popups_.take(recording)) {
        popup->hide();
        popup->deleteLater();
    }
}
