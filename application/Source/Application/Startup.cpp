/*
 * Takes the application from launched to usable. The constructor starts a worker thread for the
 * audio format names, while applicationStarted does the rest on the main thread: graphics first,
 * then the stores, the window controller, the main window, the menus and a timer for the upload
 * intro. The controllers are plain pointers handed in through setters, and the step of one that is
 * unset is skipped. failed_ links the steps, since a failure sets it and ends the sequence early.
 * Filling a new presets store runs separately, when the store reports its context through
 * managedObjectContextCreated.
 */
#include "Startup.h"

#include "ArchivedValues.h"
#include "AudioSettings_Leopard.h"
#include "DisplaysProvider+VMR_Legacy_Additions.h"
#include "DisplaysProvider.h"
#include "GLContext.h"
#include "GlimtraAppDelegate.h"
#include "VMRUndoManager.h"
#include "WindowFrameAutosave.h"
#include "HostingServices.h"
#include "KeyedArchiver.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "NSFetchRequest+NSFetchRequestCategories.h"
#include "NSWorkspace+VMR_Additions.h"
#include "ObjectContext.h"
#include "OpenGLGraphics.h"
#include "DockUtils.h"
#include "PreferencesController.h"
#include "SoftwareUpdateController.h"
#include "Preset.h"
#include "PresetServices.h"
#include "Recording.h"
#include "RecordingsController.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"
#include "VMRUploaderClient.h"
#include "LocalizedText.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>

namespace {

// The shell's alerts and menus ("text" table), keyed by their English text.

// The page of a free tool that recompresses big editing-format movies into H.264.
const QString kRecompressionToolLink = QStringLiteral("https://handbrake.fr/");

} // namespace

Startup::Startup(GlimtraAppDelegate* delegate) : delegate_(delegate)
{
    // Runs before the thread exists, so it cannot overlap with the second recache, which the
    // thread makes at its end.
    AudioSettings_Leopard::recacheAvailableFormatNames();
    codecThread_ = NamedThread(QStringLiteral("codec packs"), [this] { unregisterPerianComponents(); });
}

// The thread's function holds this pointer, so it has to be over before the members are destroyed.
Startup::~Startup() { joinCodecThread(); }

void Startup::joinCodecThread()
{
    // Allows an explicit join followed by the one in the destructor: the second call finds nothing
    // to join and returns.
    if (codecThread_.joinable())
        codecThread_.join();
}

QString Startup::applicationName() { return QStringLiteral("Glimtra HD Plus"); }

void Startup::unregisterPerianComponents()
{
    // A VMRException is logged and stops here, on the worker thread. It does not touch failed_, so
    // trouble with the codecs never counts as a failed start.
    try {
        PreferencesController::initialize();
        // Outside codec packs do not exist on Linux: the codec registry has no components of
        // another maker to unregister, so the count is always 0.
        if (UserDefaults::standard().boolForKey(QStringLiteral("unregisterPerianComponents")))
            VMR_LOG_ERROR(Application, "Unregistered %d Perian codecs", 0);
        AudioSettings_Leopard::recacheAvailableFormatNames();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error unregistering perian components: %@", e);
    }
}

void Startup::applicationStarted()
{
    // A second call does nothing, and neither does a call after checkGraphicsSubsystem has already
    // failed on its own.
    if (started_ || failed_)
        return;
    started_ = true;
    // The window's own check has told the user already.
    if (userController_ && userController_->graphicsCheckFailed()) {
        // Only the flag is set, without failWithException, because that would put up a second
        // alert for the same problem.
        failed_ = true;
        return;
    }
    // No flag to set here: each failing path of the check goes through failWithException, which
    // sets failed_.
    if (!checkGraphicsSubsystem())
        return;
    checkForBuggyComponents();
    DisplaysProvider* provider = DisplaysProvider::defaultProvider();
    VMR_LOG_VERBOSE(Application, "Graphics cards: %@", provider->graphicsCardsByRenderID().size());
    if (DisplaysProviderVMRLegacyAdditions::activeDisplaysSplitAcrossMultipleCards(*provider)) {
        VMR_LOG_VERBOSE(Application, "System has multiple display cards");
        VMR_LOG_VERBOSE(Application, "Graphics hardware: %@", provider->metadataForAllConnectedDisplays().size());
    }
    if (!delegate_ || delegate_->managedObjectContext() == nullptr) {
        // This branch does not pass through failWithException, so the flag is set directly for
        // those who ask failed().
        failed_ = true;
        return;
    }
    // Opening the recordings store here makes it the one that quitting saves.
    delegate_->recordingsManagedObjectContext();
    if (userController_)
        userController_->applicationStarted();
    upgradeLSUIElement();
    if (updateController_)
        updateController_->checkForUpdate();
    if (mainWindow_) {
        VMR_LOG_VERBOSE(Application, "Making main window %@ the frontmost", mainWindow_->windowTitle());
        // Set before the window is mapped, where a window manager reads it, and asked of it
        // again once mapped.
        DockUtils::applyToWindow(mainWindow_);
        // Where the user left it in an earlier run.
        WindowFrameAutosave::restore(mainWindow_, QStringLiteral("Main Window"));
        WindowFrameAutosave::keep(mainWindow_, QStringLiteral("Main Window"));
        mainWindow_->show();
        DockUtils::applyToWindow(mainWindow_);
        mainWindow_->raise();
        mainWindow_->activateWindow();
    }
    // Comes after the controller's own applicationStarted, so menu titles set there are renamed as
    // well.
    fixMenus();
    // Fires once, from the event loop. The early returns above never get this far, so a failed
    // start brings up no intro.
    QTimer::singleShot(kUploadIntroDelayMs, QCoreApplication::instance(), [this] { showUploadIntroWindow(); });
}

void Startup::showUploadIntroWindow()
{
    if (!uploaderClient_)
        return;
    // The first callback can overrule the stored mark when there is nothing to publish; the second
    // does the work of the try-it-now button.
    uploaderClient_->possiblyLaunchIntroWindowWithProduct(
        pn_Glimtra_HD, [this](bool marked) { return shownIntroWindowBefore(marked); }, [this] { tryingUploaderNow(); });
}

bool Startup::shownIntroWindowBefore(bool marked) const
{
    // A missing controller is treated like an empty library. With marked false and no recordings
    // the answer is true; with marked false and three recordings it is false, and the intro may
    // appear.
    if (!recordingsController_ || recordingsController_->copyOfArrangedObjects().isEmpty())
        return true;
    return marked;
}

void Startup::tryingUploaderNow()
{
    if (!uploaderClient_ || !recordingsController_)
        return;
    try {
        // Another program holding the hosting store is told to the user by the library window's
        // own request, which follows.
        QString holder;
        // The lock comes before the library is looked at, so the count below is read only while
        // this program holds the store.
        if (!uploaderClient_->uploaderBundle().exclusiveLock(&holder))
            return;
        VMRUploaderClient& client = uploaderClient_->windowController();
        // Only an empty library is filled, so pressing the button again does not add the recording
        // a second time.
        if (client.numberOfMediaObjects() != 0)
            return;
        // Taking the last entry as the newest relies on the order in which the controller arranges
        // its recordings. The emptiness test must stay ahead of last(), which may not be called on
        // an empty list.
        const QList<Recording*> recordings = recordingsController_->copyOfArrangedObjects();
        if (recordings.isEmpty())
            return;
        // When no media object comes back, nothing is selected.
        if (const auto media = client.newMediaObject(recordings.last()->filename()))
            client.selectMediaObject(media);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Unable to offer the newest recording for publishing: %@", e.description());
    }
}

void Startup::upgradeLSUIElement() { DockUtils::upgradeLSUIElement(UserDefaults::standard(), Relaunch::request); }

// Works in three stages, each with its own try block, so that the alert can name the stage that
// failed. Each stage needs the result of the one before: the provider gives the renderer, and the
// renderer gives the displays to test.
bool Startup::checkGraphicsSubsystem()
{
    DisplaysProvider* provider = nullptr;
    try {
        provider = DisplaysProvider::defaultProvider();
    } catch (const VMRException& e) {
        failWithException(text("I can't get the default display provider"), e);
        return false;
    }
    uint32_t renderer = 0;
    try {
        renderer = DisplaysProviderVMRLegacyAdditions::activeGrabberRenderer(*provider);
    } catch (const VMRException& e) {
        failWithException(text("Could not get the active or default renderer"), e);
        return false;
    }
    try {
        // Starting afresh keeps a repeated check from listing displays twice. After a failure the
        // list holds those that passed before it: with displays 1, 2 and 3, and 2 raising, only 1
        // is left in it.
        checkedDisplays_.clear();
        for (const QVariantMap& display : provider->activeDisplaysOnRenderer(renderer)) {
            // Read as a 64-bit number because an unsigned 32-bit ID can be larger than a signed
            // int holds.
            const auto displayID = uint32_t(display.value(kDPDisplayID).toLongLong());
            if (contextCheck_)
                contextCheck_(displayID);
            else
                OpenGLGraphics::setupOpenGLContext(displayID).reset();
            // Reached only when the context was made, since an exception above jumps to the
            // handler.
            checkedDisplays_.append(displayID);
        }
    } catch (const VMRException& e) {
        failWithException(text("Unable to create the required context"), e);
        return false;
    }
    return true;
}

void Startup::failWithException(const QString& message, const VMRException& exception)
{
    // Set before the modal alert, so code that runs while the alert is open already sees the
    // failure.
    failed_ = true;
    VMR_LOG_ERROR(Application, "%@: %@", message, exception);
    const QString informative =
        stringWithFormat(text("Glimtra HD was unable to detect the types of displays connected to this computer.\r\n\r\n"
                              "The error was: %@\r\n\r\n"),
                         exception.reason()) +
        stringWithFormat(text("Please contact %@ and tell us about this problem."), NSWorkspaceVMRAdditions::kSupportEmailAddress);
    auto alert = VMRAlert::alertWithMessageText(message, text("Quit"), text("Create mail message"), QString(), informative);
    // The alternate return belongs to the second button, the mail one. Either answer leads on to
    // the request to terminate, and the mail repeats the alert's full text.
    if (alert->runModal() == VMRAlert::kAlertAlternateReturn) {
        NSWorkspaceVMRAdditions::prepareEmail(
            stringWithFormat(text("Problem starting Glimtra HD, version %@"), NSApplicationIdentification::applicationVersion()),
            stringWithFormat(text("I've got a problem starting Glimtra HD. The app gave me this error when I started "
                                  "it:\r\n\r\n%@\r\n%@"),
                             message, informative));
    }
    NSApplicationAdditions::terminate(this);
}

void Startup::managedObjectContextCreated(ObjectContext* context)
{
    QList<ManagedObject*> presets;
    {
        // The inner block ends the lock before createScratchPreset runs, which may lock the same
        // context itself when it saves.
        ObjectContext::Locker lock(context);
        VMRError error;
        presets = context->fetch(NSFetchRequestCategories::fetchRequestForAll(QStringLiteral("Preset"), context), &error);
        if (error.code != 0)
            VMRAlert::alertWithError(error)->runModal();
    }
    if (presets.isEmpty()) {
        // The factory presets are the program's own doing, not a step the user can undo.
        UndoManager* history = GlimtraAppDelegate::historyFromDelegate();
        if (history)
            history->disableUndoRegistration();
        // Stands between the disable and enable calls, which use the same history pointer so that
        // they pair up on one manager.
        createScratchPreset(context);
        if (history)
            history->enableUndoRegistration();
    }
}

// The text goes into the markup unescaped, which lets callers pass tags such as links and
// paragraphs; a literal < or & must come as an entity. QFontInfo gives the family really in use,
// which can differ from the one the font asks for.
std::shared_ptr<AttributedString> Startup::stringToHtml(const QString& text)
{
    const QFont font = QApplication::font();
    return AttributedString::fromHtml(
        stringWithFormat("<span style='font-family: %@;'>%@</span>", QFontInfo(font).family(), text));
}

// Makes one standard preset, one demonstration preset and two for each screen: with two screens, 1
// + 1 + 2 + 2 = 6. The standard one has to come first, because the demonstration preset takes its
// video size and capture area from it.
void Startup::createScratchPreset(ObjectContext* context)
{
    VMR_LOG_INFO(Application, "Creating the factory presets");
    const auto services = PresetServices::current();
    Preset* standard = Preset::createDefault(context);

    Preset* demo = Preset::createNew(text("Demonstration preset"), true, context);
    demo->setMouseFollowMode(2);
    demo->setCaptureMicEnabled(true);
    demo->setUndoable(QStringLiteral("captureCameraEnabled"), true);
    demo->setNotesAsAttributedString(stringToHtml(
        text("This is a preset that enables a camera (if one is present on your system), includes a watermark blended "
             "into the movie and records from a microphone. Keyboard recording and mouse movement are also switched on.")));
    demo->setVideoSize(standard->videoSize());
    demo->setCaptureArea(standard->captureArea());
    demo->addWatermarkWithFile(Preset::defaultWatermarkFilename(), QRectF(0.05, 0.05, 0.5, 0.35), 0.78);

    const QList<QRectF> screens = services->screenFrames();
    // Loaded once and given to each 720p preset. If loading fails the pointer stays null, and
    // those presets are still made, without the format being set.
    CodingPtr h264;
    try {
        h264 = services->outputs.loadSettings(QStringLiteral("H264"), true);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "The H.264 settings cannot be loaded: %@", e);
    }
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const long number = long(i + 1);
        Preset* p = Preset::createNew(stringWithFormat(text("Display %ld to 720p"), number), true, context);
        p->setCaptureArea(screens[i]);
        p->setNoteAsString(stringWithFormat(text("Capture all of display number %ld and scale to fit into a 720p sized "
                                                 "movie.\r\n\r\nThese videos are compressed directly into H.264."),
                                            number));
        p->setMouseFollowMode(0);
        // Only the movie size is fixed; the capture area stays the whole screen. A 2560 x 1440
        // screen is thus halved in both directions.
        p->setVideoSize(QSizeF(1280, 720));
        p->setUndoable(QStringLiteral("captureMouseEnabled"), true);
        if (h264)
            p->perform(QStringLiteral("setVideoFormatSettings:"), QVariant::fromValue(h264));
    }
    // A second loop, not a longer first one, so that the 720p presets of all screens are created
    // before the first full-sized one.
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const long number = long(i + 1);
        Preset* p = Preset::createNew(stringWithFormat(text("Display %ld (full sized)"), number), true, context);
        p->setCaptureArea(screens[i]);
        p->setNotesAsAttributedString(stringToHtml(
            stringWithFormat(text("Capture all of display number %ld and store in a format suitable for import into a "
                                  "separate editor.<p/>Note that because of the low compression format used the "
                                  "resulting files will be very large.<p/>"),
                             number) +
            stringWithFormat(text("We recommend <a href='%@'>a separate tool</a> for recompressing them into H.264."),
                             kRecompressionToolLink)));
        p->setMouseFollowMode(0);
        // The same size as the capture area, so the picture is not scaled.
        p->setVideoSize(screens[i].size());
        p->setUndoable(QStringLiteral("captureMouseEnabled"), true);
    }
    // The window controller does the saving when there is one. Otherwise the context is saved here
    // under its lock, and a failure is only logged.
    if (userController_) {
        userController_->saveObjectsInContext(context, nullptr);
    } else {
        VMRError error;
        ObjectContext::Locker lock(context);
        if (!context->save(&error))
            VMR_LOG_ERROR(Application, " *** Error saving preset, %@", error);
    }
}

QString Startup::fixedTitle(const QString& title, const QString& applicationName)
{
    if (title.isEmpty())
        return title;
    // The longer name must stand first, because alternatives are tried from left to right. With
    // the short one first, "Glimtra HD Plus Help" would become "Glimtra HD Plus Plus Help". As it
    // is, that title stays unchanged and "About Glimtra HD" becomes "About Glimtra HD Plus".
    static const QRegularExpression names(QStringLiteral("(Glimtra HD Plus|Glimtra HD)"));
    return QString(title).replace(names, applicationName);
}

void Startup::fixMenus(const QList<QAction*>& items, const QString& applicationName)
{
    for (QAction* item : items) {
        if (!item->text().isEmpty())
            item->setText(fixedTitle(item->text(), applicationName));
        // Goes down into submenus to whatever depth, even where the item itself has no text.
        if (QMenu* sub = item->menu())
            fixMenus(sub->actions(), applicationName);
    }
}

void Startup::fixMenus()
{
    if (userController_)
        fixMenus(userController_->mainMenuActions(), applicationName());
}
