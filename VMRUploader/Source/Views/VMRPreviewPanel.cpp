/*
 * Shows one movie of a list at a time, with its poster, name and path. setItems() takes a copy of
 * the list and goes to the first item; the buttons and arrow keys then step through it by way of
 * showItem(). showItem() is the one place that changes current_, so the labels and the state of
 * both buttons are kept in step with it.
 */
#include "VMRPreviewPanel.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

VMRPreviewPanel::VMRPreviewPanel(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setWindowTitle(tr("Preview"));
    picture_ = new QLabel(this);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setMinimumSize(480, 270);
    name_ = new QLabel(this);
    name_->setAlignment(Qt::AlignCenter);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    where_ = new QLabel(this);
    where_->setAlignment(Qt::AlignCenter);
    where_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    previous_ = new QPushButton(tr("Previous"), this);
    next_ = new QPushButton(tr("Next"), this);
    // current_ is read at the time of the click, so the step starts from the item then shown.
    connect(previous_, &QPushButton::clicked, this, [this] { showItem(current_ - 1); });
    connect(next_, &QPushButton::clicked, this, [this] { showItem(current_ + 1); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(previous_);
    buttons->addStretch();
    buttons->addWidget(next_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(picture_, 1);
    layout->addWidget(name_);
    layout->addWidget(where_);
    layout->addLayout(buttons);
}

void VMRPreviewPanel::setItems(const QList<Item>& items)
{
    items_ = items;
    showItem(0);
}

void VMRPreviewPanel::showItem(int index)
{
    // With no items current_ is -1 and both buttons are off; returning here also keeps the clamp
    // below from getting an upper bound under its lower one.
    if (items_.isEmpty()) {
        current_ = -1;
        picture_->clear();
        name_->clear();
        where_->clear();
        previous_->setEnabled(false);
        next_->setEnabled(false);
        return;
    }
    // Stepping past an end stays there: with three items, Right on index 2 asks for 3 and gets 2
    // again.
    current_ = std::clamp(index, 0, int(items_.size()) - 1);
    const Item& item = items_[current_];
    const QFileInfo file(item.url.toLocalFile());
    // Without a poster the file name takes its place. The picture is fitted into 480 by 270 with
    // its shape kept, so 1920 by 800 becomes 480 by 200.
    if (item.poster.isNull())
        picture_->setText(file.fileName());
    else
        picture_->setPixmap(QPixmap::fromImage(item.poster.scaled(picture_->minimumSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    name_->setText(item.title.isEmpty() ? file.fileName() : item.title);
    where_->setText(file.absoluteFilePath());
    previous_->setEnabled(current_ > 0);
    next_->setEnabled(current_ + 1 < items_.size());
    setWindowTitle(file.fileName());
}

void VMRPreviewPanel::keyPressEvent(QKeyEvent* event)
{
    // Keys handled here return at once; others go to the base class.
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Escape: close(); return;
    case Qt::Key_Left: showItem(current_ - 1); return;
    case Qt::Key_Right: showItem(current_ + 1); return;
    default: QWidget::keyPressEvent(event);
    }
}
