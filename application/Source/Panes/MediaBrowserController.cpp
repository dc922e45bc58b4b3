#include "MediaBrowserController.h"

#include "WindowFrameAutosave.h"

#include <QEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QListView>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWidget>


MediaBrowserController::MediaBrowserController(QObject* parent) : QObject(parent) {}

MediaBrowserController::~MediaBrowserController() { delete window_; }

QWidget* MediaBrowserController::window()
{
    if (!window_)
        loadWindow();
    return window_;
}

void MediaBrowserController::loadWindow()
{
    window_ = new QWidget(nullptr, Qt::Tool);
    window_->setObjectName(QStringLiteral("MediaBrowser"));
    window_->setWindowTitle(tr("Media"));
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::Files | QDir::NoDotAndDotDot);
    model_->setNameFilters({QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.gif"),
                            QStringLiteral("*.bmp"), QStringLiteral("*.tif"), QStringLiteral("*.tiff"), QStringLiteral("*.webp")});
    model_->setNameFilterDisables(false);
    view_ = new QListView(window_);
    view_->setViewMode(QListView::IconMode);
    view_->setIconSize(QSize(64, 64));
    view_->setDragEnabled(true); // file URLs, which the preview takes as watermarks
    view_->setModel(model_);
    layout->addWidget(view_);
    message_ = new QLabel(window_);
    message_->setObjectName(QStringLiteral("mediaBrowserMessage"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setMargin(20);
    message_->hide();
    layout->addWidget(message_);
    if (!WindowFrameAutosave::restore(window_, windowFrameAutosaveName()))
        window_->resize(420, 360);
    WindowFrameAutosave::keep(window_, windowFrameAutosaveName());
    displayImageBrowser();
}

void MediaBrowserController::displayImageBrowser(const QString& folder)
{
    window();
    folder_ = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) : folder;
    // The model of a folder that is not there would list the working folder instead.
    const bool exists = QFileInfo(folder_).isDir();
    view_->setVisible(exists);
    message_->setVisible(!exists);
    if (!exists) {
        message_->setText(tr("There is no pictures folder (%1).").arg(folder_));
        model_->setRootPath(QString());
        return;
    }
    view_->setRootIndex(model_->setRootPath(folder_));
}

void MediaBrowserController::showWindow()
{
    window()->show();
    window_->raise();
}

void MediaBrowserController::hideWindow()
{
    if (window_)
        window_->hide();
}
