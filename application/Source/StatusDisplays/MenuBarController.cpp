/*
 * Keeps a tray item, its menu and a drawn picture in step with the host's state and one user
 * default. The three observers all lead to observedChange(), which sets the menu items, shows or
 * hides the tray item, creates or deletes the one-second timer and redraws. updateIcon() is the
 * single path for redrawing: it refreshes the picture, picks what fits the tray's slot and writes
 * the same name and time into the tool tip and the menu's first line. State is read from the host
 * at each drawing and not stored here.
 */
#include "MenuBarController.h"

#include "Log.h"
#include "StatusHost.h"
#include "UserDefaults.h"
#include "LocalizedText.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QTimer>

#include <exception>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kShowKey = QStringLiteral("showStatusInMenuBar");
constexpr double kItemLength = 74.0;
constexpr int kPictureWidth = 66;
constexpr int kPictureHeight = 22; // the height of a usual desktop tray
constexpr int kIconSize = 16;

} // namespace

// The menu and tray item are made before the observers are added, because their callbacks touch
// both.
MenuBarController::MenuBarController(StatusHost* host, QObject* parent) : QObject(parent), host_(host)
{
    statusBarMenu_ = new QMenu();
    statusLineItem_ = statusBarMenu_->addAction(QString());
    statusLineItem_->setEnabled(false);
    statusBarMenu_->addSeparator();
    startMenuItem_ = statusBarMenu_->addAction(text("Start Recording"), this, [this] {
        // record() on the host may toggle, so without this test a start during a recording could
        // stop it.
        if (!host_->recording())
            host_->record();
    });
    stopMenuItem_ = statusBarMenu_->addAction(text("Stop Recording"), this, [this] { host_->stop(); });
    abortMenuItem_ = statusBarMenu_->addAction(text("Abort Recording"), this, [this] { host_->abort(); });
    // The items' shortcuts are the stored combinations, put on them by the hot keys.

    statusBarItem_ = new QSystemTrayIcon(this);
    // The tray item does not take ownership of the menu, so the destructor deletes it.
    statusBarItem_->setContextMenu(statusBarMenu_);
    // A left click opens the menu too, as the item's only use is its menu.
    connect(statusBarItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            statusBarMenu_->popup(QCursor::pos());
    });

    Observable& observed = host_->observable();
    observers_[0] = observed.addObserver(QStringLiteral("recording"), [this](const Observable::Change&) { observedChange(); },
                                         Observable::ObserveOnMainThread);
    observers_[1] = observed.addObserver(QStringLiteral("captureIsThrottled"),
                                         [this](const Observable::Change&) { observedChange(); },
                                         Observable::ObserveOnMainThread);
    updateMenuItems();
    setEnabled(defaults().boolForKey(kShowKey));
    defaultsObserver_ = defaults().addObserver(kShowKey, [this](const Observable::Change&) { observedChange(); },
                                               Observable::ObserveOnMainThread);
    updateIcon();
}

// Observers go first, since their callbacks use the menu. The host must still be alive here. The
// timer and the tray item are children of this object and go with it.
MenuBarController::~MenuBarController()
{
    Observable& observed = host_->observable();
    for (auto id : observers_)
        observed.removeObserver(id);
    defaults().removeObserver(defaultsObserver_);
    delete statusBarMenu_;
}

// Does not write the user default, so a direct call lasts until the next observedChange(), which
// applies the stored value again.
void MenuBarController::setEnabled(bool enabled)
{
    enabled_ = enabled;
    length_ = enabled ? kItemLength : 0.0;
    updateIcon();
    statusBarItem_->setVisible(enabled);
}

void MenuBarController::updateMenuItems()
{
    // Stop and abort act on a running recording only; start only while there is none.
    const bool recording = host_->recording();
    startMenuItem_->setEnabled(!recording);
    stopMenuItem_->setEnabled(recording);
    abortMenuItem_->setEnabled(recording);
}

// Every notification re-reads all the state, so it does not matter which of the observed keys
// changed or in what order the changes arrive.
void MenuBarController::observedChange()
{
    updateMenuItems();
    setEnabled(defaults().boolForKey(kShowKey));
    if (!enabled_) {
        delete updateTimer_;
        // Nulled so that refreshTimerRunning() answers false and a later enabling makes a new
        // timer.
        updateTimer_ = nullptr;
    } else if (!updateTimer_) {
        updateTimer_ = new QTimer(this);
        connect(updateTimer_, &QTimer::timeout, this, [this] { updateIcon(); });
        updateTimer_->start(1000);
    }
    updateIcon();
}

bool MenuBarController::refreshTimerRunning() const { return updateTimer_ && updateTimer_->isActive(); }

// The order matters: the picture must exist before drawIcon(), which returns without one, and must
// be redrawn before trayImage() hands it out.
void MenuBarController::updateIcon()
{
    image(); // kept up to date whichever the tray shows
    drawIcon();
    statusBarItem_->setIcon(QIcon(QPixmap::fromImage(trayImage())));
    const QString line = text("Glimtra HD") + QLatin1Char(' ') + timeText();
    statusBarItem_->setToolTip(line);
    statusLineItem_->setText(line);
}

QImage MenuBarController::trayImage()
{
    const QRect slot = statusBarItem_->geometry();
    // A slot of 80 x 24 gets the whole picture; one of 22 x 22, or an invalid geometry, gets the
    // icon alone.
    if (slot.isValid() && slot.width() >= kPictureWidth && slot.height() >= kPictureHeight)
        return image();
    // A square slot would squeeze the picture's text past reading.
    QImage icon(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setOpacity(iconOpacity());
    p.drawImage(0, 0, iconImage(this->icon()));
    return icon;
}

// Draws only when it creates the picture; later calls return it as last drawn, and drawIcon()
// brings it up to date.
const QImage& MenuBarController::image()
{
    if (barImage_.isNull()) {
        // Assigned before drawIcon() is called, which would otherwise return at its null test and
        // leave the picture blank.
        barImage_ = QImage(kPictureWidth, kPictureHeight, QImage::Format_ARGB32_Premultiplied);
        barImage_.fill(Qt::transparent);
        drawIcon();
    }
    return barImage_;
}

// Preroll wins over recording, and throttling counts only during a recording: a throttled capture
// with no recording still gives WarningOff.
MenuBarController::Icon MenuBarController::icon() const
{
    if (host_->prerolling())
        return Icon::Preroll;
    if (host_->recording())
        return host_->captureIsThrottled() ? Icon::Warning : Icon::AllGood;
    return Icon::WarningOff;
}

// Depends on recording alone, so a preroll before recording() turns true is drawn faint, at 0.3.
double MenuBarController::iconOpacity() const { return host_->recording() ? 0.9 : 0.3; }

// Shows zero during a preroll even if the session already has a time, and also when there is no
// session or its time is empty.
QString MenuBarController::timeText() const
{
    SessionReadings* session = host_->session();
    if (host_->prerolling() || !session)
        return text("00:00:00");
    const QString time = session->recordingTime();
    return time.isEmpty() ? text("00:00:00") : time;
}

QString MenuBarController::iconName(Icon icon)
{
    switch (icon) {
    case Icon::Preroll:
        return QStringLiteral("preroll");
    case Icon::Warning:
        return QStringLiteral("warning");
    case Icon::AllGood:
        return QStringLiteral("allgood");
    case Icon::WarningOff:
        return QStringLiteral("warning-off");
    }
    return {};
}

QImage MenuBarController::iconImage(Icon icon)
{
    QImage picture(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r(1, 1, kIconSize - 2, kIconSize - 2);
    switch (icon) {
    case Icon::Preroll: // an hourglass-blue dot: the countdown
        p.setBrush(QColor(70, 130, 230));
        p.drawEllipse(r);
        break;
    case Icon::AllGood: // the red recording dot
        p.setBrush(QColor(220, 40, 40));
        p.drawEllipse(r);
        break;
    case Icon::Warning:
    case Icon::WarningOff: { // a triangle: amber when the capture cannot keep up, grey when idle
        QPainterPath path;
        path.moveTo(r.center().x(), r.top());
        path.lineTo(r.right(), r.bottom());
        path.lineTo(r.left(), r.bottom());
        path.closeSubpath();
        p.setBrush(icon == Icon::Warning ? QColor(240, 170, 20) : QColor(90, 90, 90));
        p.drawPath(path);
        break;
    }
    }
    return picture;
}

// Right-aligned at the bottom of the picture: for 66 x 22 it starts at 50, 6 and ends exactly at
// both edges.
QRect MenuBarController::iconRect(const QSize& pictureSize)
{
    return QRect(50, pictureSize.height() - kIconSize, kIconSize, kIconSize);
}

void MenuBarController::drawIcon()
{
    if (barImage_.isNull())
        return;
    QPainter p(&barImage_);
    try {
        // Source mode replaces the pixels. Under the usual SourceOver a transparent fill would
        // change nothing, and each second's time would be drawn over the last. The mode is then
        // set back so that text and icon blend.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(barImage_.rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        QFont font = p.font();
        font.setPixelSize(9);
        p.setFont(font);
        const QColor shadow = QColor::fromRgbF(1, 1, 1, 0.6f);
        const QColor ink = QColor::fromRgbF(0.08f, 0.08f, 0.08f, 1.0f);
        // Draws the text twice, a light copy one pixel lower and then the dark one, so that it
        // stays readable on dark and light trays.
        auto drawText = [&](const QPointF& at, const QString& s) {
            p.setPen(shadow);
            p.drawText(at + QPointF(0, 1), s);
            p.setPen(ink);
            p.drawText(at, s);
        };
        const int h = barImage_.height();
        // The points are text baselines: at height 22 the name stands on 10 and the time on 20.
        drawText(QPointF(0, h - 12), text("Glimtra HD"));
        drawText(QPointF(0, h - 2), timeText());
        p.setOpacity(iconOpacity());
        p.drawImage(iconRect(barImage_.size()).topLeft(), iconImage(icon()));
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error drawing into status icon: %@", QString::fromUtf8(e.what()));
    }
}
