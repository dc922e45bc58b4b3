#include "MediaBrowserController.h"

#include "ThumbnailModel.h"
#include "WindowFrameAutosave.h"

#include <QEvent>
#include <QFileInfo>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QStandardPaths>
#include <QToolButton>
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
    // Where the browser is, and the way back up.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(6, 4, 6, 0);
    up_ = new QToolButton(window_);
    up_->setText(tr("Up"));
    up_->setAccessibleName(tr("Up"));
    up_->setToolTip(tr("The folder this one is in"));
    QObject::connect(up_, &QToolButton::clicked, this, [this] { displayImageBrowser(QFileInfo(folder_).absolutePath()); });
    place_ = new QLabel(window_);
    place_->setObjectName(QStringLiteral("mediaBrowserPlace"));
    bar->addWidget(up_);
    bar->addWidget(place_, 1);
    layout->addLayout(bar);
    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    model_->setNameFilters({QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.gif"),
                            QStringLiteral("*.bmp"), QStringLiteral("*.tif"), QStringLiteral("*.tiff"), QStringLiteral("*.webp")});
    model_->setNameFilterDisables(false);
    shown_ = new ThumbnailModel(model_, 64, this);
    view_ = new QListView(window_);
    view_->setViewMode(QListView::IconMode);
    view_->setIconSize(QSize(64, 64));
    view_->setGridSize(QSize(96, 96));
    view_->setResizeMode(QListView::Adjust);
    view_->setWordWrap(true);
    view_->setDragEnabled(true); // file URLs, which the preview takes as watermarks
    view_->setModel(shown_);
    QObject::connect(view_, &QListView::activated, this, [this](const QModelIndex& index) { open(index); });
    layout->addWidget(view_);
    message_ = new QLabel(window_);
    message_->setObjectName(QStringLiteral("mediaBrowserMessage"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setMargin(20);
    // In the list's place when there is no folder: the bar above stays at the top.
    message_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    message_->hide();
    layout->addWidget(message_);
    if (!WindowFrameAutosave::restore(window_, windowFrameAutosaveName()))
        window_->resize(420, 360);
    WindowFrameAutosave::keep(window_, windowFrameAutosaveName());
    displayImageBrowser();
}

void MediaBrowserController::open(const QModelIndex& shownIndex)
{
    // A folder opens in place; a picture is dragged, not opened.
    if (shown_->isFolder(shownIndex))
        displayImageBrowser(shown_->filePath(shownIndex));
}

void MediaBrowserController::displayImageBrowser(const QString& folder)
{
    window();
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    folder_ = QDir::cleanPath(folder.isEmpty() ? pictures : folder);
    // "Up" leads back to the folder the browser began with, and no higher than it.
    if (top_.isEmpty() || !(folder_ + QLatin1Char('/')).startsWith(top_ + QLatin1Char('/')))
        top_ = folder_;
    up_->setEnabled(folder_ != top_);
    place_->setText(QFileInfo(folder_).fileName());
    // The model of a folder that is not there would list the working folder instead.
    const bool exists = QFileInfo(folder_).isDir();
    view_->setVisible(exists);
    message_->setVisible(!exists);
    if (!exists) {
        message_->setText(tr("There is no pictures folder (%1).").arg(folder_));
        model_->setRootPath(QString());
        return;
    }
    view_->setRootIndex(shown_->mapFromSource(model_->setRootPath(folder_)));
}

void MediaBrowserController::showWindow()
{
    window();
    // The folder may have been made (or put back, or removed) while the browser was away.
    if (message_->isVisibleTo(window_) || !QFileInfo(folder_).isDir()) {
        const bool back = !QFileInfo(folder_).isDir() && folder_ != top_ && QFileInfo(top_).isDir();
        displayImageBrowser(QFileInfo(folder_).isDir() ? folder_ : back ? top_ : QString());
    }
    window_->show();
    window_->raise();
}

void MediaBrowserController::hideWindow()
{
    if (window_)
        window_->hide();
}
