#pragma once
// The media library window: the toolbar, the scope buttons, the sort order, the search field, the
// items as tiles and the status line. Delete removes the selected items after asking, Ctrl+Delete
// (the Command-Delete of this desktop) sends their files to the Trash without asking, Space
// previews the selected movies, Ctrl+I shows or hides the info panel; movie files dropped on the
// window are added. A tile's encoding button and its context menu offer the encoding variants;
// the context menu also quick edit, find, download and the last error. Scrolling the items posts
// kScrollWheelEvent. Main thread.

#include "Observable.h"

#include <QHash>
#include <QUrl>
#include <QWidget>

#include <memory>

class QAction;
class QButtonGroup;
class QMenu;
class QToolBar;
class VMRInfoPanel;
class VMRPreviewPanel;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class VMRMediaController;
class VMRMediaListModel;
class VMRMedia;

// Where the window was when it last closed.
inline const QString kMediaWindowFrameKey = QStringLiteral("Media Window");

class VMRUploaderMainWindow : public QWidget {
    Q_OBJECT
public:
    explicit VMRUploaderMainWindow(std::shared_ptr<VMRMediaController> controller, QWidget* parent = nullptr);
    ~VMRUploaderMainWindow() override;

    QListView* collectionView() const { return list_; }
    QLineEdit* searchField() const { return search_; }
    QButtonGroup* scopeButtons() const { return scopes_; }
    QComboBox* sortOrders() const { return sort_; }
    QLabel* statusBar() const { return status_; }
    VMRMediaListModel* model() const { return model_; }
    QList<std::shared_ptr<VMRMedia>> selectedMedia() const;
    // The item's last error in a popup at the global point: 200 to 400 wide, a line per 320 points
    // of text. Answers the popup (it deletes itself when closed).
    QWidget* showError(const std::shared_ptr<VMRMedia>& media, const QPoint& globalPoint);

    // ---- toolbar ----
    enum ToolbarAction { AddAction, PublishAction, RemoveAction, CopyLinkAction, FindAction, DownloadAction, InfoAction, PreviewAction };
    QToolBar* toolbar() const { return toolbar_; }
    QAction* action(ToolbarAction which) const { return actions_.value(which); }
    // Enables the actions for the selection (also done whenever the selection changes).
    void validateActions();
    void toggleUsingSmallToolbarIcons();
    bool usingSmallToolbarIcons() const;

    // ---- the encoding menu ----
    // The menu, made once; its entries checked for the item; choosing one sets the item's variants.
    QMenu* encodingMenuFor(const std::shared_ptr<VMRMedia>& media);
    void showEncodingMenu(const std::shared_ptr<VMRMedia>& media, const QPoint& globalPoint);

    // ---- preview and info ----
    // Closes an open preview; else previews the selected items that have files (none: nothing).
    void showQuicklook();
    VMRPreviewPanel* previewPanel() const { return preview_; }
    // Shows the info panel (made on first use) or hides it.
    void toggleInfoWindow();
    VMRInfoPanel* infoPanel() const { return info_; }

    // The dropped files that are movies go to the library; answers whether any file was dropped.
    bool addDroppedFiles(const QList<QUrl>& urls);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::shared_ptr<VMRMediaController> controller_;
    VMRMediaListModel* model_ = nullptr;
    QListView* list_ = nullptr;
    QLineEdit* search_ = nullptr;
    QButtonGroup* scopes_ = nullptr;
    QComboBox* sort_ = nullptr;
    QLabel* status_ = nullptr;
    Observable::ObserverId statusObserver_ = 0;
    QList<std::shared_ptr<VMRMedia>> selectionKeptOverReset_;
    QToolBar* toolbar_ = nullptr;
    QHash<int, QAction*> actions_;
    QMenu* encodingMenu_ = nullptr;
    std::shared_ptr<VMRMedia> encodingMenuMedia_;
    VMRPreviewPanel* preview_ = nullptr;
    VMRInfoPanel* info_ = nullptr;
};
