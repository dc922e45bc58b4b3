#include "MainWindowRecordFlow.h"

#include "AlertPresenter.h"
#include "Log.h"
#include "MediaCheckpointer.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSWindow+NSWindow_Fades.h"
#include "Preset.h"
#include "PreferencesController.h"
#include "RecordFlowHost.h"
#include "SavePanelPresenter.h"
#include "TakePlaceholders.h"
#include "TimeController.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "LocalizedText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>

namespace {

const QString kDefaultPrefix = QStringLiteral("GLMHD");
// The next take of a retake starts this long after the last one stopped.
constexpr int kRetakeRestartMs = 500;

// The questions about the running take: each is up once at most, and goes when its take ends.
const QString kAbortQuestion = QStringLiteral("abortQuestion");
const QString kRetakeQuestion = QStringLiteral("retakeQuestion");
// Why a start failed: the newest reason stands in the place of the last one.
const QString kUnableToStart = QStringLiteral("unableToStart");


UserDefaults& defaults() { return UserDefaults::standard(); }

} // namespace

// Takes part in the recording's checkpoints only to hold its preroll until the countdown ends.
class MainWindowRecordFlow::Participant : public MediaCheckpointOperations {
public:
    std::atomic<bool> uiCompleted{false};
    void acceptCheckpointer(MediaCheckpointer*) override {}
    void releaseCheckpointer() override {}
    int checkpointStarting() override { return 0; }
    void checkpointYourMediaPlease() override {}
    void checkpointEnded() override {}
    bool prerollingCompleted(MediaCheckpointer*) override { return uiCompleted.load(); }
    QString description() const override { return QStringLiteral("<countdown>"); }
};

MainWindowRecordFlow::MainWindowRecordFlow(RecordFlowHost& host)
    : host_(host), participant_(std::make_shared<Participant>())
{
}

MainWindowRecordFlow::~MainWindowRecordFlow()
{
    settleStart(QStringLiteral("The recorder is quitting"));
    // A session still holding the participant must not wait for a countdown that is gone.
    participant_->uiCompleted.store(true);
    if (timer_)
        timer_->stop();
}

std::shared_ptr<MediaCheckpointOperations> MainWindowRecordFlow::checkpointParticipant() const
{
    return participant_;
}

bool MainWindowRecordFlow::recordingHasBegun() const
{
    return recordingSession_ && !stopping_ && host_.sessionPrerollCompleted();
}

QString MainWindowRecordFlow::lastTakeEnding() const
{
    return recordingSession_ || starting_ ? QString() : lastTakeEnding_;
}

bool MainWindowRecordFlow::paused() const
{
    return recordingSession_ && host_.sessionPaused();
}

bool MainWindowRecordFlow::hideWindow() const
{
    return defaults().boolForKey(QStringLiteral("hideWindowBeforeRecording"));
}

void MainWindowRecordFlow::whenStartSettles(std::function<void(const QString& why)> done)
{
    if (starting_)
        startWaiters_.push_back(std::move(done));
    else
        done(recordingSession_ ? QString() : startRefusal_);
}

void MainWindowRecordFlow::settleStart(const QString& why)
{
    startRefusal_ = why;
    lastTakeEnding_ = why.isEmpty() ? QString() : stringWithFormat(text("The take did not start: %@"), why);
    for (const auto& done : std::exchange(startWaiters_, {}))
        done(why);
}

void MainWindowRecordFlow::failStart(const QString& why, std::function<void()> tell)
{
    settleStart(why);
    if (tell)
        later(0, std::move(tell));
}

void MainWindowRecordFlow::later(int ms, std::function<void()> fn)
{
    const std::weak_ptr<int> alive = alive_;
    QTimer::singleShot(ms, [alive, fn = std::move(fn)] {
        if (!alive.expired())
            fn();
    });
}

int MainWindowRecordFlow::countdownLength(UserDefaults& d)
{
    if (!d.boolForKey(QStringLiteral("countdownUsingSeconds")))
        return 2;
    return int(std::max<qint64>(d.integerForKey(QStringLiteral("countdownTimer")), 2));
}

QString MainWindowRecordFlow::nextMovieName(UserDefaults& d)
{
    const QString folder = NSFileManagerNameForTempFile::expandTilde(d.stringForKey(kMovieDestination));
    // The prefix is the user's text: a '/' would name another folder, a control character a
    // name no one can type, a leading '.' a hidden movie.
    QString prefix;
    for (const QChar c : d.stringForKey(kRecordingPrefix))
        if (c != u'/' && c.category() != QChar::Other_Control && !(prefix.isEmpty() && c == u'.'))
            prefix += c;
    // Without a prefix the movie would be the hidden file ".mov".
    if (prefix.isEmpty())
        prefix = kDefaultPrefix;
    return NSFileManagerNameForTempFile::fileOnFilePrefixSuffix(folder, prefix, QStringLiteral(".mov"));
}

QString MainWindowRecordFlow::lowSpaceRefusal()
{
    // The automatic stop would end the take before its first picture: the start is refused.
    return TimeController::lowSpaceRefusal(
        NSFileManagerNameForTempFile::expandTilde(defaults().stringForKey(QStringLiteral("temporaryStoragePath"))));
}

QString MainWindowRecordFlow::createPlaceholder(const QString& path, bool emptyFileIsFree, bool* created)
{
    if (created)
        *created = false;
    const QFileInfo info(path);
    if (!info.dir().exists()) {
        // Missing, something else, or out of reach: the user is told which.
        struct stat st;
        const QByteArray folder = QFile::encodeName(info.absolutePath());
        if (::stat(folder.constData(), &st) == 0)
            return stringWithFormat("%@ is a file, not a folder", info.absolutePath());
        if (errno != ENOENT)
            return stringWithFormat("The folder %@ cannot be reached: %@", info.absolutePath(),
                                    QString::fromLocal8Bit(std::strerror(errno)));
        return stringWithFormat("The folder %@ doesn't exist", info.absolutePath());
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (created)
            *created = true;
        return {};
    }
    // Something is there already: only an empty plain file left for us is taken, and kept as it is.
    if (emptyFileIsFree && info.isFile() && !info.isSymLink() && info.size() == 0)
        return {};
    if (info.isFile() && !info.isSymLink() && info.size() > 0)
        return stringWithFormat("The file %@ already exists and is not empty; a recording never replaces a file", path);
    if (info.exists() || info.isSymLink())
        return stringWithFormat("%@ is in the way: a recording is only written to a new or empty movie file", path);
    return stringWithFormat("Cannot create the movie file %@: %@", path, file.errorString());
}

// ---------------------------------------------------------------------------------------------
// Starting

void MainWindowRecordFlow::record()
{
    if (starting_ || stopping_)
        return; // the start or the stop under way answers the first press
    const QString cancelled = QStringLiteral("The recording was cancelled");
    if (!recordingSession_)
        startRefusal_ = cancelled;
    if (!host_.makeMainWindowFirstResponder()) {
        if (!recordingSession_)
            startRefusal_ = QStringLiteral("The main window is busy: a field is being edited");
        return;
    }
    host_.setRecordLabelToStop(true);
    if (recordingSession_) {
        stopRecording();
        return;
    }
    Preset* preset = host_.currentPreset();
    if (!preset) {
        startRefusal_ = QStringLiteral("No preset is chosen to record with");
        host_.setRecordLabelToStop(false);
    } else {
        if (host_.updateInProgress()) {
            const int answer = VMRAlert::alertWithMessageText(
                                   localized("UpdateTitle", text("Please confirm")), text("Record"), text("Cancel"), QString(),
                                   localized("UpdateText", text("A software update is in progress and might pop up a dialog shortly. "
                                                                "Are you sure you want to continue recording?")))
                                   ->runModal();
            if (answer != VMRAlert::kAlertDefaultReturn) {
                host_.setRecordLabelToStop(false);
                return;
            }
        }
        if (defaults().boolForKey(QStringLiteral("tellMeAboutDefaultWatermark")) && preset->defaultWatermarkExists()) {
            AlertRequest request;
            request.messageText = localized("defaultWatermarkTitle", text("Example watermark is still showing"));
            request.informativeText =
                localized("defaultWatermarkMsg", text("You can remove it by cancelling this recording, selecting the watermark and "
                                                      "pressing the delete key.\r\n\r\nOtherwise, press Continue to continue recording."));
            request.buttons = {text("Continue"), text("Cancel")};
            request.suppressionTitle = text("Do not show this message again");
            const AlertResponse response = AlertPresenter::current().runModal(request);
            if (response.suppressed)
                defaults().setBool(QStringLiteral("tellMeAboutDefaultWatermark"), false);
            if (response.button != 0) {
                host_.setRecordLabelToStop(false);
                return;
            }
        }
        if (const QString lowSpace = lowSpaceRefusal(); !lowSpace.isEmpty())
            refuseStart(lowSpace);
        else
            startAfterPromptingForName();
    }
    host_.setLightsOnToolbarButtons();
    host_.rebindMenuShortcuts();
}

void MainWindowRecordFlow::startAfterPromptingForName()
{
    finalMovieName_.clear();
    scriptFile_ = false;
    const QString folder = NSFileManagerNameForTempFile::expandTilde(defaults().stringForKey(kMovieDestination));
    QString folderFailure;
    const bool folderMade = NSFileManagerNameForTempFile::ensureDirectoryExists(folder, &folderFailure);
    // A name chosen in the save panel may be in another folder; a generated one needs this one.
    if (!folderMade && defaults().integerForKey(kRecordingNamingMethod) != 3) {
        refuseStart(stringWithFormat("The movies folder %@ cannot be made: %@", folder, folderFailure));
        return;
    }
    finalMovieName_ = nextMovieName(defaults());
    // The proposed name is taken already; it is given back if the user picks another or none.
    placeholder_ = finalMovieName_;
    TakePlaceholders::reserve(placeholder_);
    if (defaults().integerForKey(kRecordingNamingMethod) != 3) {
        continueStartingAfterGettingName(false);
        return;
    }
    starting_ = true; // a second press while the panel is up is not a second start
    SavePanelPresenter::Request request;
    request.folder = QFileInfo(finalMovieName_).absolutePath();
    request.fileName = QFileInfo(finalMovieName_).fileName();
    request.frameAutosaveName = QStringLiteral("takeSavePanel");
    request.allowedFileType = QStringLiteral("mov");
    const std::weak_ptr<int> alive = alive_;
    SavePanelPresenter::current().beginSheet(host_.mainWindow(), request, [this, alive](bool ok, const QString& path) {
        if (!alive.expired())
            savePromptEnded(ok, path);
    });
}

void MainWindowRecordFlow::savePromptEnded(bool ok, const QString& chosen)
{
    starting_ = false;
    if (!ok || chosen.isEmpty())
        stopOnceStarted_ = false;
    finalMovieName_.clear();
    QString path = chosen;
    if (ok && !path.isEmpty() && QFileInfo(path).suffix().compare(QLatin1String("mov"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".mov");
    if (!ok || QFileInfo(path).absoluteFilePath() != QFileInfo(placeholder_).absoluteFilePath())
        removePlaceholder();
    if (!ok || chosen.isEmpty()) {
        host_.setLightsOnToolbarButtons();
        host_.setRecordLabelToStop(false);
        settleStart(QStringLiteral("The recording was cancelled"));
        return;
    }
    finalMovieName_ = path;
    defaults().setObject(kMovieDestination, QFileInfo(path).absolutePath());
    continueStartingAfterGettingName(false);
}

QString MainWindowRecordFlow::recordDirectlyToFile(const QString& path)
{
    if (recordingSession_ || starting_ || stopping_)
        return QStringLiteral("A recording is currently in progress");
    startRefusal_.clear();
    if (!host_.makeMainWindowFirstResponder())
        return QStringLiteral("The main window is busy: a field is being edited");
    if (const QString lowSpace = lowSpaceRefusal(); !lowSpace.isEmpty()) {
        VMR_LOG_ERROR(Application, "Not recording into %@: %@", path, lowSpace);
        // The user is told too: nothing else would say why the take did not begin.
        later(0, [lowSpace] { tellStartRefused(lowSpace); });
        return lowSpace;
    }
    // Taken here, before anything else happens, so that the script hears why not.
    bool created = false;
    const QString refusal = createPlaceholder(path, true, &created);
    if (!refusal.isEmpty()) {
        VMR_LOG_ERROR(Application, "Not recording into %@: %@", path, refusal);
        return refusal;
    }
    // An empty file the script left for the recording is the script's; only ours is removed.
    placeholder_ = created ? path : QString();
    TakePlaceholders::reserve(placeholder_);
    finalMovieName_ = path;
    host_.setRecordLabelToStop(true);
    continueStartingAfterGettingName(true);
    host_.setLightsOnToolbarButtons();
    host_.rebindMenuShortcuts();
    return {};
}

// The program is idle again before the user is told, and the script's start fails with the reason.
void MainWindowRecordFlow::refuseStart(const QString& refusal)
{
    VMR_LOG_ERROR(Application, "Unable to start recording: %@", refusal);
    stopOnceStarted_ = false;
    starting_ = false; // a chosen name's start began with the save panel
    host_.setRecordLabelToStop(false);
    host_.setLightsOnToolbarButtons();
    failStart(refusal, [refusal] { tellStartRefused(refusal); });
}

void MainWindowRecordFlow::tellStartRefused(const QString& refusal)
{
    VMRAlert::alertWithMessageText(text("Unable to start recording"), text("OK"), QString(), QString(), refusal)
        ->setKind(kUnableToStart)
        .runModal();
}

void MainWindowRecordFlow::continueStartingAfterGettingName(bool scriptFile)
{
    scriptFile_ = scriptFile;
    if (!scriptFile) {
        // A generated name was taken already (its empty file made exclusively); a chosen one is
        // taken now, unless something that is not an empty file is there.
        bool created = false;
        const QString refusal = createPlaceholder(finalMovieName_, true, &created);
        if (!refusal.isEmpty()) {
            refuseStart(refusal);
            return;
        }
        // The proposed name's empty file is ours too; a chosen one only when made here.
        if (created || placeholder_ == finalMovieName_)
            placeholder_ = finalMovieName_;
        else
            placeholder_.clear();
        TakePlaceholders::reserve(placeholder_);
    }
    starting_ = true;
    host_.setPreviewRecording(true);
    host_.setCaptureIsThrottled(false);
    const std::weak_ptr<int> alive = alive_;
    if (host_.hasSession()) {
        host_.stopSessionAsync(
            [this, alive](Recording*) {
                if (!alive.expired())
                    fadeOutAndBegin();
            },
            [this, alive](const VMRError& error) {
                if (!alive.expired())
                    showCaptureStopError(error);
            });
    } else {
        fadeOutAndBegin();
    }
}

void MainWindowRecordFlow::fadeOutAndBegin()
{
    host_.pauseExistingWork();
    fadeCompletionCount_ = 0;
    fadeCompletionTarget_ = 1;
    QWidget* window = host_.mainWindow();
    if (hideWindow() && window && window->isVisible()) {
        // What was told before this take stays up, out of its picture, until it ends.
        VMRAlert::setAside();
        const std::weak_ptr<int> alive = alive_;
        NSWindowNSWindow_Fades::fadeOutWhenDone(window, [this, alive] {
            if (!alive.expired())
                incrementFadeCount();
        });
        QWidget* hosting = host_.hostingWindow();
        tdpWindowShowingWhenRecording_ = hosting && hosting->isVisible();
        if (tdpWindowShowingWhenRecording_)
            NSWindowNSWindow_Fades::fadeOut(hosting);
    } else {
        tdpWindowShowingWhenRecording_ = false;
        incrementFadeCount();
    }
}

void MainWindowRecordFlow::incrementFadeCount()
{
    if (++fadeCompletionCount_ == fadeCompletionTarget_)
        countdownTimer();
}

void MainWindowRecordFlow::countdownTimer()
{
    prerollUICompleted_.store(false);
    participant_->uiCompleted.store(false);
    VMR_LOG_INFO(Application, "Capture is prerolling...");
    const bool smartNaming = !scriptFile_ && defaults().integerForKey(kRecordingNamingMethod) == 1;
    if (!host_.startRecordingSession(finalMovieName_, smartNaming)) {
        VMR_LOG_ERROR(Application, "Unable to start recording into %@", finalMovieName_);
        const QString why = host_.startFailure();
        abandonStart();
        // The preview comes back once the user has read why: it may need what just failed (the
        // screen shared by the desktop), and would ask or fail again meanwhile.
        failStart(why.isEmpty() ? stringWithFormat("The recording session for %@ could not be made", finalMovieName_) : why,
                  [this] {
                      host_.showStartFailure();
                      restartPreviewAfterAFailedStart();
                  });
        return;
    }
    starting_ = false;
    recordingSession_ = true;
    ++take_;
    // The session owns the name from here: it removes the placeholder if the take is discarded.
    placeholder_.clear();
    host_.setRecording(true);
    settleStart({});
    showCountdownTimer();
    if (std::exchange(stopOnceStarted_, false))
        stopRecording();
}

void MainWindowRecordFlow::abandonStart()
{
    starting_ = false;
    stopOnceStarted_ = false;
    removePlaceholder();
    host_.setPreviewRecording(false);
    host_.resumeExistingWork();
    if (QWidget* window = host_.mainWindow(); window && hideWindow() && !window->isVisible())
        NSWindowNSWindow_Fades::fadeIn(window);
    VMRAlert::bringBack();
    host_.setLightsOnToolbarButtons();
    host_.rebindMenuShortcuts();
    host_.setRecordLabelToStop(false);
}

void MainWindowRecordFlow::removePlaceholder()
{
    // Only the empty file this flow made; whatever has been written there since stays.
    TakePlaceholders::release(placeholder_);
    placeholder_.clear();
}

// ---------------------------------------------------------------------------------------------
// Countdown

void MainWindowRecordFlow::showCountdownTimer()
{
    const int length = countdownLength(defaults());
    if (timer_)
        stopCountdownTimer();
    countdownCompleted_ = false;
    try {
        timer_ = std::make_unique<CountdownTimer>(length, defaults().boolForKey(QStringLiteral("countdownUsingSeconds")), this);
        timer_->go();
    } catch (const VMRException& e) {
        // Without a countdown the recording must still begin.
        VMR_LOG_ERROR(Application, "No countdown: %@", e.description());
        timer_.reset();
        timerFinished(nullptr);
    }
}

void MainWindowRecordFlow::timerFinished(CountdownTimer*)
{
    countdownCompleted_ = true;
    prerollUICompleted_.store(true);
    participant_->uiCompleted.store(true);
    releaseCountdownTimer();
}

void MainWindowRecordFlow::stopCountdownTimer()
{
    if (timer_)
        timer_->stop();
    timer_.reset();
}

void MainWindowRecordFlow::releaseCountdownTimer()
{
    timer_.reset();
}

// ---------------------------------------------------------------------------------------------
// Stopping

void MainWindowRecordFlow::stop()
{
    if (recordingSession_ && !stopping_)
        stopRecording();
}

void MainWindowRecordFlow::stopAutomatically(const QString& why)
{
    if (!recordingSession_ || stopping_)
        return;
    automaticStop_ = why;
    stopRecording();
}

bool MainWindowRecordFlow::stopOnceStarted()
{
    if (!starting_)
        return false;
    stopOnceStarted_ = true;
    return true;
}

void MainWindowRecordFlow::stopRecording()
{
    host_.setRecordButtonEnabled(false);
    stopRecordingAndCall(&MainWindowRecordFlow::captureStoppedWith);
}

void MainWindowRecordFlow::stopRecordingAndCall(void (MainWindowRecordFlow::*success)(Recording*))
{
    if (stopping_)
        return;
    // How the take ends, for a script that waits for it to record or stops it afterwards.
    const bool began = recordingHasBegun();
    const QString automatic = std::exchange(automaticStop_, QString());
    if (!automatic.isEmpty())
        lastTakeEnding_ = stringWithFormat(began ? text("The take was stopped by Glimtra HD: %@")
                                                 : text("The take ended before it recorded, stopped by Glimtra HD: %@"),
                                           automatic);
    else if (!began)
        lastTakeEnding_ = text("The take ended before it recorded (stopped in its countdown)");
    else
        lastTakeEnding_.clear();
    stopping_ = true;
    // The take is ending: a question about it has nothing left to act on.
    withdrawQuestions();
    // A stop during the countdown: its windows go now, and the take never begins. The preroll
    // stays held, so that no picture or sound is kept between this request and the stop
    // itself; the session then finds nothing recorded and discards the take.
    if (timer_)
        stopCountdownTimer();
    host_.resetMasterClock();
    const std::weak_ptr<int> alive = alive_;
    host_.stopSessionAsync(
        [this, alive, success](Recording* recording) {
            if (!alive.expired())
                (this->*success)(recording);
        },
        [this, alive](const VMRError& error) {
            if (!alive.expired())
                dumpCaptureStopError(error);
        });
}

void MainWindowRecordFlow::withdrawQuestions()
{
    VMRAlert::withdraw(kAbortQuestion);
    VMRAlert::withdraw(kRetakeQuestion);
}

bool MainWindowRecordFlow::stillAbout(unsigned take, const VMRAlert& question) const
{
    return !question.withdrawn() && take == take_ && recordingSession_ && !stopping_;
}

void MainWindowRecordFlow::letGoOfStoppedSession(Recording* recording)
{
    withdrawQuestions();
    stopping_ = false;
    if (recording)
        host_.recordingArrived(recording);
    recordingSession_ = false;
    host_.releaseSession();
    host_.setPreviewRecording(false);
    host_.setCaptureIsThrottled(false);
    host_.setPaused(false);
}

void MainWindowRecordFlow::captureStoppedWith(Recording* recording)
{
    letGoOfStoppedSession(recording);
    host_.resumeExistingWork();
    host_.setRecording(false);
    // The windows come back (and the preview and the menus' hot keys with them) once the X
    // server answers: a server stopped at the stop keeps them away, not the bus.
    host_.whenWindowSystemAnswers([this, alive = std::weak_ptr<int>(alive_)] {
        // A take begun meanwhile keeps the windows as they are for it.
        if (alive.expired() || recordingSession_ || starting_)
            return;
        if (QWidget* window = host_.mainWindow(); window && hideWindow() && !window->isVisible()) {
            NSWindowNSWindow_Fades::fadeIn(window);
            if (tdpWindowShowingWhenRecording_)
                if (QWidget* hosting = host_.hostingWindow())
                    NSWindowNSWindow_Fades::fadeIn(hosting);
        }
        host_.bringMainWindowToFront();
        VMRAlert::bringBack();
        host_.restartPreview();
        host_.rebindMenuShortcuts(); // reads the keyboard's layout from the server
    });
    host_.setLightsOnToolbarButtons();
    host_.setRecordLabelToStop(false);
    host_.setRecordButtonEnabled(true);
}

void MainWindowRecordFlow::dumpCaptureStopError(const VMRError& error)
{
    stopping_ = false;
    host_.setPreviewRecording(false);
    host_.setCaptureIsThrottled(false);
    VMR_LOG_ERROR(Application, "Unable to stop the capture session %@, reason: %@, userInfo: %@", error,
                  error.localizedFailureReason(), error.userInfo);
    host_.setRecordButtonEnabled(true);
}

void MainWindowRecordFlow::showCaptureStopError(const VMRError& error)
{
    host_.setCaptureIsThrottled(false);
    VMR_LOG_ERROR(Application, "Restart failed with error %@", error);
    abandonStart();
    failStart(error.localizedDescription(), [this, error] {
        VMRAlert::alertWithError(error)->setKind(kUnableToStart).runModal();
        restartPreviewAfterAFailedStart();
    });
}

void MainWindowRecordFlow::restartPreviewAfterAFailedStart()
{
    if (!VMRAlert::dismissingForQuit() && !recordingSession_ && !starting_)
        host_.restartPreview();
}

// ---------------------------------------------------------------------------------------------
// Pause, abort, retake

void MainWindowRecordFlow::pause()
{
    if (!recordingSession_)
        return;
    host_.pauseSession();
    // The pause items read from the paused state: it is set before they are retitled.
    host_.setPaused(host_.sessionPaused());
    host_.rebindMenuShortcuts();
}

void MainWindowRecordFlow::abort()
{
    abort(QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier));
}

void MainWindowRecordFlow::abort(bool shiftHeld)
{
    if (!recordingSession_ || stopping_)
        return;
    if (!shiftHeld) {
        const unsigned take = take_;
        const std::unique_ptr<VMRAlert> question = VMRAlert::alertWithMessageText(
            text("Abort capture?"), text("Continue recording"), text("Abort"), QString(),
            localized("Abort message", text("Are you sure you want to abort this recording?  This operation cannot "
                                            "be undone and you will loose whatever work you have done so far.")));
        // A second press asks again in the first question's place.
        question->setKind(kAbortQuestion);
        const int answer = question->runModal();
        // Answered after its take ended (a script stopped it, another began): it aborts nothing.
        if (answer == VMRAlert::kAlertDefaultReturn || !stillAbout(take, *question))
            return;
    }
    host_.setSessionAbortOnly();
    host_.showFeedback(text("Capture aborted"));
    record();
}

void MainWindowRecordFlow::beginRetake()
{
    if (!recordingSession_ || stopping_)
        return;
    host_.activateApplication();
    host_.setSessionEndOfRecordingTimeToNow();
    if (countdownCompleted_) {
        const unsigned take = take_;
        const std::unique_ptr<VMRAlert> question = VMRAlert::alertWithMessageText(
            text("Retake recording"), text("Yes"), text("No"), QString(),
            text("Would you like to keep the last take?\r\nClicking No will remove the take."));
        question->setKind(kRetakeQuestion);
        const int answer = question->runModal();
        // The take ended while it asked (its end stays marked where the key was pressed): neither
        // kept nor removed here, and no next take follows.
        if (!stillAbout(take, *question))
            return;
        if (answer == VMRAlert::kAlertAlternateReturn)
            host_.setSessionAbortOnly();
    } else {
        // A take that never started is discarded without asking.
        stopCountdownTimer();
        host_.setSessionAbortOnly();
    }
    host_.setRecordButtonEnabled(false);
    stopRecordingAndCall(&MainWindowRecordFlow::restartCaptureAfterStoppedOK);
}

void MainWindowRecordFlow::restartCaptureAfterStoppedOK(Recording* recording)
{
    letGoOfStoppedSession(recording);
    // The next take follows by itself: a script waiting for a recording waits for that one.
    lastTakeEnding_.clear();
    host_.setRecording(false);
    host_.setRecordButtonEnabled(true);
    // The next take: the usual naming and countdown, with no preview in between; unless a
    // script began one meanwhile, which this press must not stop.
    later(kRetakeRestartMs, [this] {
        if (!recordingSession_ && !starting_ && !stopping_)
            record();
    });
}
