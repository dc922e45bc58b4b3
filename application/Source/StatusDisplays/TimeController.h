#pragma once
// The small floating timer window: record and pause buttons, the elapsed time, a status word,
// the free space on the volume of the recording's movie, whether the disk stage (low-CPU mode)
// is on, a camera indicator and the capture-load and audio-level meters. It stops the recording
// when the free space falls below "lowSpaceThresholdInMb" (while "stopRecordingWhenLowSpace"),
// once per recording, with an alert, so that the movie is closed before the disk is full.
//
// It shows itself while the user default "timerPanelVisible" is on, the first time at the top
// right of the first screen. Its 0.1 s and 2 s ticks run for its whole life. Main thread.

#include "Observable.h"

#include <QColor>
#include <QPair>
#include <QWidget>

#include <memory>

class GradientView;
class QLabel;
class QPushButton;
class QTimer;
class StatusHost;
class VerticalProgress;

class TimeController : public QWidget {
    Q_OBJECT
public:
    explicit TimeController(StatusHost* host, QWidget* parent = nullptr);
    ~TimeController() override;

    bool isVisible() const { return QWidget::isVisible(); }
    int totalHeight() const;
    QColor textColor() const;

    void recordPressed();
    void pausePressed();
    // The 0.1 s tick: meters, camera, time, free-space and disk-stage texts.
    void updateStats();
    // The 2 s tick: asks the movie's file system for its free space; may schedule the stop.
    void updateFreeSpace();
    void stopRecordingAutomatically();

    QString freeSpaceString() const { return freeSpaceString_; }
    void setFreeSpaceString(const QString& text) { freeSpaceString_ = text; }
    bool startedAutoStopNotification() const { return startedAutoStopNotification_; }

    // A free size as the number and unit shown: b up to 1024 bytes, then Kb, Mb while at most
    // 1024 of them, else G (each truncated).
    static QPair<qint64, QString> sizeAndUnit(qint64 bytes);
    // Free bytes of the file system holding path (its folder when it does not exist yet); -1
    // without an answer.
    static qint64 freeBytesForPath(const QString& path);
    // Whether the automatic stop stops a recording at that much free space (its defaults).
    static bool belowLowSpaceLimit(qint64 bytes);
    // Why a recording whose movie is made in the folder would be stopped at once for low space
    // (a start refuses it with this reason); empty when it would not.
    static QString lowSpaceRefusal(const QString& folder);

    // What the window shows (tests and the accessibility tree read the same texts).
    QString recordingTimeText() const;
    QString recordingStatusText() const;
    QString freeSpaceText() const;
    QString diskStageText() const;
    bool cameraIndicatorOn() const { return cameraOn_; }
    VerticalProgress* captureLoad() const { return captureLoad_; }
    VerticalProgress* audioLevel() const { return audioLevel_; }

protected:
    // Closed with its close box: the setting that shows it turns off.
    void closeEvent(QCloseEvent* event) override;
    // The window moves with its background, as its frame is slim.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPoint dragOffset_;
    void observedChange();
    void followVisibleDefault();
    void placeFirstTime();

    StatusHost* host_;
    GradientView* backgroundGradient_ = nullptr;
    QPushButton* recordButton_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QLabel* cameraIndicator_ = nullptr;
    QLabel* recordingTime_ = nullptr;
    QLabel* recordingStatus_ = nullptr;
    QLabel* freeSpaceLabel_ = nullptr;
    QLabel* diskStageLabel_ = nullptr;
    VerticalProgress* captureLoad_ = nullptr;
    VerticalProgress* audioLevel_ = nullptr;
    QTimer* statsTimer_ = nullptr;
    QTimer* freeSpaceTimer_ = nullptr;
    QString freeSpaceString_;
    bool lastRecordingState_ = false;
    bool startedAutoStopNotification_ = false;
    bool cameraOn_ = false;
    bool placed_ = false;
    Observable::ObserverId observers_[3] = {0, 0, 0};
    Observable::ObserverId visibleObserver_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
