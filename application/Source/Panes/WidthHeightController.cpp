/*
 * Asks for a width and a height in a small dialog and runs a callback when OK is pressed. The
 * window is built on first need and then reused, so the fields keep their values after it closes
 * and the callback can read them through width() and height(). Cancel closes the window without
 * calling back.
 */
#include "WidthHeightController.h"

#include "TitleRoom.h"

#include <QCursor>
#include <QDialog>
#include <QLayout>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

#include <algorithm>
#include <limits>

WidthHeightController::WidthHeightController(QObject* parent) : QObject(parent) {}

// The dialog has no parent widget, so it is deleted here.
WidthHeightController::~WidthHeightController() { delete window_; }

QWidget* WidthHeightController::window()
{
    if (window_)
        return window_;
    // A dialog: Return presses its default button, Escape cancels.
    auto* dialog = new QDialog(nullptr);
    window_ = dialog;
    window_->setObjectName(QStringLiteral("WidthHeight"));
    auto* form = new QFormLayout(window_);
    widthField_ = new QSpinBox(window_);
    heightField_ = new QSpinBox(window_);
    // A spin box starts with a range of 0 to 99, which would clamp ordinary sizes. With the full
    // int range, zero and negative numbers can also be entered and reach the callback.
    for (QSpinBox* f : {widthField_, heightField_})
        f->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    okButton_ = new QPushButton(tr("OK"), window_);
    cancelButton_ = new QPushButton(tr("Cancel"), window_);
    okButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(okButton_);
    form->addRow(tr("Width:"), widthField_);
    form->addRow(tr("Height:"), heightField_);
    form->addRow(buttons);
    connect(okButton_, &QPushButton::clicked, this, &WidthHeightController::okPressed);
    connect(cancelButton_, &QPushButton::clicked, this, &WidthHeightController::cancelPressed);
    window_->adjustSize();
    return window_;
}

void WidthHeightController::showWindowWith(int width, int height, std::function<void()> invocation)
{
    QWidget* w = window();
    setWidth(width);
    setHeight(height);
    invoke_ = std::move(invocation);
    // Placed once its layout is final, so that the OK button's centre lands under the pointer.
    w->show();
    const QPointF p = QCursor::pos();
    const QRect b = okButton_->geometry();
    // With the pointer at (500, 400) and an 80x24 button at (100, 80) in the window, the window
    // moves to (360, 308).
    w->move(int(p.x() - b.x() - 0.5 * b.width()), int(p.y() - b.y() - 0.5 * b.height()));
    w->raise();
    w->activateWindow();
}

void WidthHeightController::okPressed()
{
    // The window is closed before the callback runs, so it is out of the way of whatever the
    // callback does.
    window()->close();
    if (invoke_)
        invoke_();
}

void WidthHeightController::cancelPressed() { window()->close(); }

void WidthHeightController::setTitle(const QString& title)
{
    QWidget* w = window();
    w->setWindowTitle(title);
    // The window manager's title bar holds the title beside its buttons: room for both.
    w->setMinimumWidth(std::max(w->layout()->sizeHint().width(), TitleRoom::widthFor(*w, title)));
    // Lets the window shrink again when a shorter title has lowered the minimum width.
    w->adjustSize();
}

// Reads 0 before the window exists, without building it.
int WidthHeightController::width() const { return widthField_ ? widthField_->value() : 0; }
void WidthHeightController::setWidth(int width)
{
    // Builds the fields if needed; the pointer is null until then.
    window();
    widthField_->setValue(width);
}
int WidthHeightController::height() const { return heightField_ ? heightField_->value() : 0; }
void WidthHeightController::setHeight(int height)
{
    window();
    heightField_->setValue(height);
}
