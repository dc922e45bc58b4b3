#pragma once
// The media library window: the scope buttons, the sort order, the search field, the items in
// icon view and the status line. Delete removes the selected items after asking, Ctrl+Delete (the
// Command-Delete of this desktop) sends their files to the Trash without asking; an item's context
// menu shows its last error. Scrolling the items posts kScrollWheelEvent. Main thread.

#include "Observable.h"

#include <QWidget>

#include <memory>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class VMRMediaController;
class VMRMediaListModel;
class VMRMedia;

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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<VMRMediaController> controller_;
    VMRMediaListModel* model_ = nullptr;
    QListView* list_ = nullptr;
    QLineEdit* search_ = nullptr;
    QButtonGroup* scopes_ = nullptr;
    QComboBox* sort_ = nullptr;
    QLabel* status_ = nullptr;
    Observable::ObserverId statusObserver_ = 0;
};
