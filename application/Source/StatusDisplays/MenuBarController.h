#pragma once
// The status item in the desktop's tray: a small picture with the application name, the elapsed
// recording time and a state icon, redrawn every second while shown, and a menu with start, stop
// and abort. It follows the user default "showStatusInMenuBar" and the host's "recording" and
// "captureIsThrottled". The picture is drawn into an image (where no tray exists, as under
// Xvfb, the image is still kept up to date). Main thread.

#include "Observable.h"

#include <QImage>
#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class StatusHost;

class MenuBarController : public QObject {
    Q_OBJECT
public:
    // The state icons, in the order they are tested.
    enum class Icon { Preroll, Warning, AllGood, WarningOff };

    explicit MenuBarController(StatusHost* host, QObject* parent = nullptr);
    ~MenuBarController() override;

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    // 74 while shown, 0 while hidden.
    double length() const { return length_; }
    void updateIcon();
    // The picture, made on first use.
    const QImage& image();
    // What the tray shows: the picture where the tray's slot is wide enough for it, else (a
    // square slot, or none known yet) the state icon alone with its opacity; then the name and
    // time are in the tool tip and the menu's first line.
    QImage trayImage();
    // The menu's first line, "Glimtra HD 00:00:07" (disabled: it only reads).
    QAction* statusLineItem() const { return statusLineItem_; }
    void drawIcon();

    // What the picture shows now.
    Icon icon() const;
    double iconOpacity() const;
    QString timeText() const;
    static QString iconName(Icon icon);
    // The named icon's picture (16 x 16).
    static QImage iconImage(Icon icon);
    // Where the icon sits in the picture.
    static QRect iconRect(const QSize& pictureSize);

    bool refreshTimerRunning() const;
    QMenu* menu() const { return statusBarMenu_; }
    QAction* startMenuItem() const { return startMenuItem_; }
    QAction* stopMenuItem() const { return stopMenuItem_; }
    QAction* abortMenuItem() const { return abortMenuItem_; }

private:
    void updateMenuItems();
    void observedChange();

    StatusHost* host_;
    QMenu* statusBarMenu_ = nullptr;
    QAction* statusLineItem_ = nullptr;
    QAction* startMenuItem_ = nullptr;
    QAction* stopMenuItem_ = nullptr;
    QAction* abortMenuItem_ = nullptr;
    QSystemTrayIcon* statusBarItem_ = nullptr;
    QImage barImage_;
    QTimer* updateTimer_ = nullptr;
    bool enabled_ = false;
    double length_ = 0;
    Observable::ObserverId observers_[2] = {0, 0};
    Observable::ObserverId defaultsObserver_ = 0;
};
