/*
 * Keeps the timer window current from three sources: observers on the host, a fast tick and a slow
 * tick. The observers rewrite the button titles and the status word, while the fast tick polls the
 * session for its meters and time. The slow tick measures the disk and leaves its text in
 * freeSpaceString_, which the next fast tick copies into the label. On low space it also schedules
 * the stop, and startedAutoStopNotification_ is the latch that keeps later ticks from scheduling
 * it again. Showing and hiding follow a user default, with the position settled before the first
 * show.
 */
#include "TimeController.h"

#include "TitleRoom.h"

#include "Format.h"
#include "GradientView.h"
#include "Log.h"
#include "StatusHost.h"
#include "UserDefaults.h"
#include "WindowFrameAutosave.h"
#include "VMRAlert.h"
#include "VerticalProgress.h"
#include "LocalizedText.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStorageInfo>
#include <QTimer>

#include <algorithm>
#include <exception>

#include <unistd.h>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kVisibleKey = QStringLiteral("timerPanelVisible");

// The camera symbol: a small body and lens, lit while the camera is on.
QPixmap cameraSymbol(bool on)
{
    QPixmap pixmap(18, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = on ? QColor(120, 220, 90) : QColor(110, 110, 110);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(0, 1, 12, 10), 2, 2);
    p.drawPolygon(QPolygonF({QPointF(12, 6), QPointF(18, 2), QPointF(18, 10)}));
    return pixmap;
}

// Texts that change with every tick or state must not widen the window once it is placed:
// each control is kept as wide as the widest of the texts it shows.
void keepWidestOf(QLabel* label, const QStringList& texts)
{
    // Measured in the label's present font, so the font must be set before this call; a larger one
    // set later would outgrow the width.
    int width = 0;
    for (const QString& t : texts)
        width = std::max(width, label->fontMetrics().horizontalAdvance(t));
    label->setMinimumWidth(width);
}

void keepWidestOf(QPushButton* button, const QStringList& texts)
{
    // A button's width includes its frame and padding, which font metrics alone leave out. So each
    // text is put on in turn to ask for the size hint, and the shown one is put back.
    const QString shown = button->text();
    int width = 0;
    for (const QString& t : texts) {
        button->setText(t);
        width = std::max(width, button->sizeHint().width());
    }
    button->setText(shown);
    button->setMinimumWidth(width);
}

QLabel* smallLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

} // namespace

// The widgets come first because observedChange and followVisibleDefault, both called further
// down, write to them or size the window by them. The host must outlive this window, as the
// destructor still uses it.
TimeController::TimeController(StatusHost* host, QWidget* parent)
    // A floating utility window over the program's own windows, not over other programs'.
    : QWidget(parent, Qt::Tool), host_(host)
{
    setWindowTitle(text("Recording Timer"));
    auto* outer = new QGridLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    backgroundGradient_ = new GradientView(this);
    backgroundGradient_->coloriseForDarkGradient();
    backgroundGradient_->setCornerRadius(6);
    backgroundGradient_->setDrawTopEdge(false);
    backgroundGradient_->setDrawBottomEdge(false);
    backgroundGradient_->setSideEdges(false);
    outer->addWidget(backgroundGradient_, 0, 0);

    // Light text on the dark face, whatever the desktop's theme.
    QPalette light = palette();
    light.setColor(QPalette::WindowText, QColor(235, 235, 235));
    setPalette(light);
    auto* grid = new QGridLayout(backgroundGradient_);
    grid->setContentsMargins(8, 6, 8, 6);
    recordButton_ = new QPushButton(text("Record"), backgroundGradient_);
    pauseButton_ = new QPushButton(text("Pause"), backgroundGradient_);
    cameraIndicator_ = new QLabel(backgroundGradient_);
    recordingTime_ = new QLabel(text("00:00:00"), backgroundGradient_);
    QFont big = recordingTime_->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    recordingTime_->setFont(big);
    recordingStatus_ = smallLabel(backgroundGradient_);
    freeSpaceLabel_ = smallLabel(backgroundGradient_);
    diskStageLabel_ = smallLabel(backgroundGradient_);
    captureLoad_ = new VerticalProgress(backgroundGradient_);
    audioLevel_ = new VerticalProgress(backgroundGradient_);
    captureLoad_->setFixedWidth(8);
    audioLevel_->setFixedWidth(8);
    grid->addWidget(recordButton_, 0, 0);
    grid->addWidget(pauseButton_, 1, 0);
    grid->addWidget(recordingTime_, 0, 1);
    grid->addWidget(recordingStatus_, 1, 1);
    grid->addWidget(freeSpaceLabel_, 2, 0, 1, 2);
    grid->addWidget(diskStageLabel_, 3, 0, 1, 2);
    grid->addWidget(cameraIndicator_, 0, 2);
    grid->addWidget(captureLoad_, 0, 3, 4, 1);
    grid->addWidget(audioLevel_, 0, 4, 4, 1);
    cameraIndicator_->setPixmap(cameraSymbol(cameraOn_));
    keepWidestOf(recordButton_, {text("Record"), text("Stop")});
    keepWidestOf(pauseButton_, {text("Pause"), text("Resume")});
    keepWidestOf(recordingStatus_, {text("Idle"), text("Paused"), text("Throttled"), text("Recording")});
    // sizeAndUnit gives at most 1024 in b, Kb and Mb, so a four-digit sample stands for the usual
    // widest text.
    keepWidestOf(freeSpaceLabel_, {text("Free space: N/A"), stringWithFormat(text("Free space: %lld %@"), 1024LL, text("Kb"))});
    keepWidestOf(diskStageLabel_, {stringWithFormat(text("Low CPU Mode: %@"), text("Off")),
                                   stringWithFormat(text("Low CPU Mode: %@"), text("On"))});
    // Framed by the window manager: wide enough for the whole title beside the frame's buttons.
    TitleRoom::keepTitleWhole(*this);
    connect(recordButton_, &QPushButton::clicked, this, [this] { recordPressed(); });
    connect(pauseButton_, &QPushButton::clicked, this, [this] { pausePressed(); });

    Observable& observed = host_->observable();
    const QString keys[3] = {QStringLiteral("recording"), QStringLiteral("captureIsThrottled"),
                             QStringLiteral("paused")};
    // The callbacks hold a bare this, so the ids are kept for the destructor to remove them.
    for (int i = 0; i < 3; ++i)
        observers_[i] = observed.addObserver(keys[i], [this](const Observable::Change&) { observedChange(); },
                                             Observable::ObserveOnMainThread);

    statsTimer_ = new QTimer(this);
    connect(statsTimer_, &QTimer::timeout, this, [this] { updateStats(); });
    statsTimer_->start(100);
    freeSpaceTimer_ = new QTimer(this);
    connect(freeSpaceTimer_, &QTimer::timeout, this, [this] { updateFreeSpace(); });
    freeSpaceTimer_->start(2000);
    freeSpaceLabel_->clear();
    diskStageLabel_->clear();
    startedAutoStopNotification_ = false;
    // The observers run on later changes; this call fills in the state the host is in already,
    // such as a recording under way.
    observedChange();

    visibleObserver_ = defaults().addObserver(kVisibleKey, [this](const Observable::Change&) { followVisibleDefault(); },
                                              Observable::ObserveOnMainThread);
    followVisibleDefault();
}

TimeController::~TimeController()
{
    // Removed before the members go, since a change reported afterwards would call into a
    // destroyed window.
    Observable& observed = host_->observable();
    for (auto id : observers_)
        observed.removeObserver(id);
    defaults().removeObserver(visibleObserver_);
}

int TimeController::totalHeight() const { return int(backgroundGradient_->frameGeometry().height()); }

// Serves both the time text and the edges of the meters: the light window text while recording,
// else a muted green of about (161, 176, 138).
QColor TimeController::textColor() const
{
    if (host_->recording())
        return palette().color(QPalette::WindowText);
    return QColor::fromRgbF(0.63f, 0.69f, 0.54f, 1.0f);
}

// Neither press changes a button here. The titles follow when the host reports its new state to
// observedChange, so they show what happened and not what was asked.
void TimeController::recordPressed() { host_->record(); }
void TimeController::pausePressed() { host_->pause(); }

// Reads the whole state afresh instead of the change it is told of, so one handler serves the
// three keys. The status word has an order of precedence: not recording beats paused, and paused
// beats throttled. A recording both paused and throttled therefore reads "Paused".
void TimeController::observedChange()
{
    const bool recording = host_->recording();
    recordButton_->setText(recording ? text("Stop") : text("Record"));
    pauseButton_->setText(host_->paused() ? text("Resume") : text("Pause"));
    pauseButton_->setEnabled(recording);
    QPalette pal = recordingTime_->palette();
    pal.setColor(QPalette::WindowText, textColor());
    recordingTime_->setPalette(pal);

    QString status;
    if (!recording)
        status = text("Idle");
    else if (host_->paused())
        status = text("Paused");
    else
        status = host_->captureIsThrottled() ? text("Throttled") : text("Recording");
    recordingStatus_->setText(status);
}

void TimeController::updateStats()
{
    try {
        const bool recording = host_->recording();
        // Tests for the step from idle to recording, not for recording itself. Clearing the latch
        // on each tick of a recording would let every slow tick on a full disk schedule another
        // stop.
        if (recording && !lastRecordingState_)
            startedAutoStopNotification_ = false; // a new recording re-arms the automatic stop
        lastRecordingState_ = recording;

        // Asked for on each tick and not kept, as the session may be gone by the next; the
        // readings below fall back to zero or a default text without one.
        SessionReadings* session = host_->session();
        const QColor edge = textColor();
        captureLoad_->setEdgeColor(edge);
        audioLevel_->setEdgeColor(edge);
        captureLoad_->setPercentage(session ? float(session->load()) : 0.0f);
        audioLevel_->setPercentage(session ? session->globalAudioLevel() : 0.0f);

        const bool cameraOn = host_->cameraAvailableAndOn();
        // The picture is drawn again just when the state changes, not ten times a second.
        if (cameraOn != cameraOn_ || cameraIndicator_->pixmap().isNull()) {
            cameraOn_ = cameraOn;
            cameraIndicator_->setPixmap(cameraSymbol(cameraOn));
        }
        const QString time = session ? session->recordingTime() : QString();
        recordingTime_->setText(time.isEmpty() ? text("00:00:00") : time);
        // The text is from the last slow tick, so it can be about two seconds old, and it is empty
        // until the first one.
        freeSpaceLabel_->setText(freeSpaceString_);
        diskStageLabel_->setText(stringWithFormat(text("Low CPU Mode: %@"),
                                                  session && session->diskStageOn() ? text("On") : text("Off")));
    } catch (const std::exception& e) {
        // Caught here so that a failed reading does not escape into the event loop. Controls not
        // reached in this tick keep their former contents and the next tick tries again.
        VMR_LOG_ERROR(Application, "Exception getting stats: %@", QString::fromUtf8(e.what()));
    }
}

qint64 TimeController::freeBytesForPath(const QString& path)
{
    if (path.isEmpty())
        return -1;
    QFileInfo info(path);
    // A movie not yet created has no file system of its own to ask about, so its folder is
    // measured instead.
    QStorageInfo storage(info.exists() ? info.absoluteFilePath() : info.absolutePath());
    if (!storage.isValid() || !storage.isReady())
        return -1;
    return storage.bytesAvailable();
}

QPair<qint64, QString> TimeController::sizeAndUnit(qint64 bytes)
{
    // The limits are inclusive and compare truncated values: 1024 bytes stay "1024 b", 1025 become
    // "1 Kb", and 1049599 bytes still give "1024 Kb". 1500 Mb pass the last limit and show as "1
    // G".
    if (bytes <= 1024)
        return {bytes, text("b")};
    if (bytes / 1024 <= 1024)
        return {bytes / 1024, text("Kb")};
    if (bytes / 1048576 <= 1024)
        return {bytes / 1048576, text("Mb")};
    return {bytes / 1073741824, text("G")};
}

bool TimeController::belowLowSpaceLimit(qint64 bytes)
{
    // An unknown size (-1) never counts as low. Whole megabytes are compared: with a threshold of
    // 500, 524288000 bytes are exactly 500 and pass, while one byte less truncates to 499 and is
    // low.
    return bytes >= 0 && defaults().boolForKey(QStringLiteral("stopRecordingWhenLowSpace"))
        && bytes / 1048576 < defaults().integerForKey(QStringLiteral("lowSpaceThresholdInMb"));
}

// Uses the same test as the slow tick, so a start is refused by the rule that would stop it.
// Unknown free space gives no refusal.
QString TimeController::lowSpaceRefusal(const QString& folder)
{
    // A folder that takes no file at all is refused where the movie is made, with that reason.
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return {};
    const qint64 bytes = freeBytesForPath(folder + QStringLiteral("/."));
    if (!belowLowSpaceLimit(bytes))
        return {};
    return stringWithFormat(text("The temporary folder %@ has %lld MB free, less than the %ld MB below which a recording is "
                                 "stopped (the low-space limit of the preferences)"),
                            folder, (long long)(bytes / 1048576), long(defaults().integerForKey(QStringLiteral("lowSpaceThresholdInMb"))));
}

void TimeController::updateFreeSpace()
{
    SessionReadings* session = host_->session();
    // A preview has an empty filename, which also gives -1, so it leaves below before the
    // low-space test.
    const qint64 bytes = session ? freeBytesForPath(session->recordingFilename()) : -1;
    if (bytes < 0) {
        freeSpaceString_ = text("Free space: N/A");
        return;
    }
    const qint64 threshold = defaults().integerForKey(QStringLiteral("lowSpaceThresholdInMb"));
    if (belowLowSpaceLimit(bytes) && !startedAutoStopNotification_) {
        VMR_LOG_ERROR(Application, "Recording stopped automatically due space on temporary volume being lower than %ldMb",
                      long(threshold));
        // Set before the delayed stop runs, so that slow ticks during the stop and its alert
        // schedule no second one.
        startedAutoStopNotification_ = true;
        std::weak_ptr<int> alive = alive_;
        QTimer::singleShot(200, this, [this, alive] {
            if (!alive.expired())
                stopRecordingAutomatically();
        });
    }
    const auto [number, unit] = sizeAndUnit(bytes);
    freeSpaceString_ = stringWithFormat(text("Free space: %lld %@"), (long long)number, unit);
}

void TimeController::stopRecordingAutomatically()
{
    const QString why =
        stringWithFormat(text("The record has been automatically stopped because the free space has dropped below %ldMb."),
                         long(defaults().integerForKey(QStringLiteral("lowSpaceThresholdInMb"))));
    // Only a running recording is stopped; a preview has no movie to protect.
    if (host_->recording())
        host_->stopAutomatically(why);
    // The host is told to stop before the alert opens, since runModal waits for the user and the
    // movie would go on growing meanwhile.
    VMRAlert alert;
    alert.setMessageText(text("Recording stopped due to low space"));
    alert.addButtonWithTitle(text("OK"));
    alert.setInformativeText(why);
    // The alert runs an event loop in which this window may be destroyed. The weak pointer lives
    // on the stack, so it can be tested afterwards without touching the window.
    std::weak_ptr<int> alive = alive_;
    alert.runModal();
    // A stop still under way keeps its session (and the low disk) for a moment: re-arming now
    // would stop it a second time. The next recording re-arms it then.
    if (!alive.expired() && !host_->recording())
        startedAutoStopNotification_ = false;
}

void TimeController::mousePressEvent(QMouseEvent* event)
{
    // Taken from the frame's corner because move() places the frame. Pressed at (500, 300) with
    // the frame at (400, 250), the offset is (100, 50); dragging to (520, 310) moves the frame to
    // (420, 260).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    QWidget::mousePressEvent(event);
}

void TimeController::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPosition().toPoint() - dragOffset_);
    QWidget::mouseMoveEvent(event);
}

QString TimeController::recordingTimeText() const { return recordingTime_->text(); }
QString TimeController::recordingStatusText() const { return recordingStatus_->text(); }
QString TimeController::freeSpaceText() const { return freeSpaceLabel_->text(); }
QString TimeController::diskStageText() const { return diskStageLabel_->text(); }

void TimeController::followVisibleDefault()
{
    if (!defaults().boolForKey(kVisibleKey)) {
        hide();
        return;
    }
    // Placed before it is shown, so the window does not appear elsewhere and then jump.
    placeFirstTime();
    show();
    raise();
}

void TimeController::placeFirstTime()
{
    if (placed_)
        return;
    placed_ = true;
    // Gives the window its laid-out size now, as the right alignment below needs width().
    adjustSize();
    // Where the user left it; the top right only the first time the timer ever shows.
    WindowFrameAutosave::keep(this, QStringLiteral("Recording Timer"));
    const QString shownBefore = QStringLiteral("haveShownTimerBefore");
    if (defaults().boolForKey(shownBefore)) {
        WindowFrameAutosave::restore(this, QStringLiteral("Recording Timer"), true);
        return;
    }
    defaults().setBool(shownBefore, true);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Top right, just below the desktop's top panel (the available area leaves it out). The
    // window's own height counts, not its background's: before the first show the background
    // has no laid-out size yet.
    const QRect area = screen->availableGeometry();
    // QRect::right() is the last pixel inside, hence the 1: in an area from 0 to 1919 a window 300
    // wide goes to 1620 and ends at 1919.
    move(area.right() - width() + 1, area.top());
}

void TimeController::closeEvent(QCloseEvent* event)
{
    // Without this the default would stay on while the window is closed. The change also reaches
    // followVisibleDefault, which hides the window.
    defaults().setBool(kVisibleKey, false);
    QWidget::closeEvent(event);
}
