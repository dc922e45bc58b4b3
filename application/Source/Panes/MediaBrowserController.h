#pragma once
// The media browser window, opened from the main window's menu: the pictures of the user's
// Pictures folder (or another folder), which can be dragged onto the live preview, where they
// become watermarks. Its position and size are remembered under its frame name. The main window
// controller makes it on first use and shows or hides its window. Main thread.

#include <QObject>
#include <QString>

class QFileSystemModel;
class QLabel;
class QListView;
class QWidget;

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

private:
    void loadWindow();

    QWidget* window_ = nullptr;
    QListView* view_ = nullptr;
    QLabel* message_ = nullptr;
    QFileSystemModel* model_ = nullptr;
    QString folder_;
};
