#pragma once
// A small progress window with a title, a task title and a progress value, shown centred over
// a window or attached to it as a sheet (window-modal). The window is made on first showing;
// it follows every change of the three properties. Main thread.

#include <QObject>
#include <QDialog>
#include <QPointer>

class QDialog;
class QLabel;
class QProgressBar;
class QWidget;

class ProgressController : public QObject {
    Q_OBJECT
public:
    // The title is "Progress", translated.
    explicit ProgressController(QObject* parent = nullptr);
    ~ProgressController() override;

    float progress() const { return progress_; }
    void setProgress(float progress); // 0 to 1
    QString taskTitle() const { return taskTitle_; }
    void setTaskTitle(const QString& title);
    QString title() const { return title_; }
    void setTitle(const QString& title);

    // Nothing before the window was made; ends the sheet when attached; then hides.
    void hide();
    void showAttachedTo(QWidget* window);
    // In front and active, centred on that window when it is visible, else on the screen.
    void showCenteredOver(QWidget* window);
    bool visible() const;
    bool isWindowLoaded() const { return window_ != nullptr; }
    QDialog* window() const { return window_; }

signals:
    void progressChanged();
    void taskTitleChanged();
    void titleChanged();

private:
    void loadWindow(QWidget* parent);
    void syncWindow();

    QString taskTitle_;
    QString title_;
    float progress_ = 0;
    QPointer<QDialog> window_;
    QLabel* titleLabel_ = nullptr;
    QLabel* taskLabel_ = nullptr;
    QProgressBar* bar_ = nullptr;
    bool attached_ = false;
};
