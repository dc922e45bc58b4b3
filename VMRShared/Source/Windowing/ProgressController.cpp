/*
 * Keeps a title, a task title and a progress value, and mirrors them into a small dialog. Each
 * setter stores its value, calls syncWindow and then emits its signal, even when the value is
 * unchanged. Values set before the dialog exists reach it when loadWindow ends with syncWindow.
 * Both show methods go through loadWindow, which builds the dialog or moves it to another parent.
 */
#include "ProgressController.h"

#include "NSWindow+VMRAdditions.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

ProgressController::ProgressController(QObject* parent) : QObject(parent), title_(tr("Progress")) {}

// A parent widget may have deleted the dialog already; the QPointer is then null and the delete
// does nothing.
ProgressController::~ProgressController() { delete window_.data(); }

void ProgressController::setProgress(float progress)
{
    progress_ = progress;
    syncWindow();
    emit progressChanged();
}

void ProgressController::setTaskTitle(const QString& title)
{
    taskTitle_ = title;
    syncWindow();
    emit taskTitleChanged();
}

void ProgressController::setTitle(const QString& title)
{
    title_ = title;
    syncWindow();
    emit titleChanged();
}

void ProgressController::loadWindow(QWidget* parent)
{
    if (window_) {
        // Passing the flags keeps the dialog a window of its own; setParent with the parent alone
        // would clear them. Reparenting also hides it, so callers show it afterwards.
        if (window_->parentWidget() != parent)
            window_->setParent(parent, window_->windowFlags());
        return;
    }
    window_ = new QDialog(parent);
    window_->setObjectName(QStringLiteral("ProgressWindow"));
    window_->setFixedSize(360, 110);
    auto* layout = new QVBoxLayout(window_);
    titleLabel_ = new QLabel(window_);
    QFont bold = titleLabel_->font();
    bold.setBold(true);
    titleLabel_->setFont(bold);
    taskLabel_ = new QLabel(window_);
    bar_ = new QProgressBar(window_);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    layout->addWidget(titleLabel_);
    layout->addWidget(taskLabel_);
    layout->addWidget(bar_);
    syncWindow();
}

void ProgressController::syncWindow()
{
    // The labels and the bar are children of the dialog and die with it, so this check guards
    // their raw pointers too.
    if (!window_)
        return;
    window_->setWindowTitle(title_);
    titleLabel_->setText(title_);
    taskLabel_->setText(taskTitle_);
    // The bar counts thousandths: 0.25 gives 250 and 1.7 gives 1000, while progress_ keeps the
    // unclamped value.
    bar_->setValue(int(std::clamp(progress_, 0.0f, 1.0f) * 1000));
}

void ProgressController::hide()
{
    if (!window_)
        return;
    if (attached_) {
        window_->setWindowModality(Qt::NonModal);
        attached_ = false;
    }
    window_->hide();
}

void ProgressController::showAttachedTo(QWidget* window)
{
    loadWindow(window);
    // Changing the flags hides a visible window, and a new modality takes effect on the next
    // showing, so show() comes last.
    window_->setWindowFlags(Qt::Sheet);
    window_->setWindowModality(Qt::WindowModal);
    attached_ = true;
    window_->show();
}

void ProgressController::showCenteredOver(QWidget* window)
{
    loadWindow(nullptr);
    window_->show();
    window_->raise();
    window_->activateWindow();
    NSWindowVMRAdditions::centerOverWindow(window_, window);
}

bool ProgressController::visible() const { return window_ && window_->isVisible(); }
