#pragma once
// The media browser window, opened from the main window's menu: the pictures of the user's
// Pictures folder (or another folder), each shown by its thumbnail, which can be dragged onto the
// live preview, where they become watermarks. The folders inside come first and open with a
// double click (or Return); "Up" goes back towards the Pictures folder. Thumbnails are read in
// the background. Its position and size are remembered under its frame name. The main window
// controller makes it on first use and shows or hides its window. Main thread.

#include <QObject>
#include <QString>

class QFileSystemModel;
class QLabel;
class QListView;
class QModelIndex;
class QToolButton;
class QWidget;
class ThumbnailModel;

class MediaBrowserController : public QObject {
    Q_OBJECT
public:
    explicit MediaBrowserController(QObject* parent = nullptr);
    ~MediaBrowserController() override;

    static QString windowFrameAutosaveName() { return QStringLiteral("glmhdMediaBrowser"); }

    // Loaded on first use, showing the image library.
    QWidget* window();
    bool isWindowLoaded() const { return window_ != nullptr; }
    void showWindow();
    void hideWindow();
    // Shows the pictures of folder (default: the user's pictures folder, XDG_PICTURES_DIR); a
    // folder that does not exist is said so in the window instead of a list.
    void displayImageBrowser(const QString& folder = QString());
    QString folder() const { return folder_; }

    QListView* mediaBrowserView() const { return view_; }
    QFileSystemModel* model() const { return model_; }
    // The view's items: the folder's pictures and folders, with their thumbnails and icons.
    ThumbnailModel* shownModel() const { return shown_; }

private:
    void loadWindow();
    void open(const QModelIndex& shownIndex);

    QWidget* window_ = nullptr;
    QListView* view_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* place_ = nullptr;
    QToolButton* up_ = nullptr;
    QFileSystemModel* model_ = nullptr;
    ThumbnailModel* shown_ = nullptr;
    QString folder_;
    QString top_; // the folder the browser began with, above which "Up" does not go
};
