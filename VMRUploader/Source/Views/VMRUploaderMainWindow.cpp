/*
 * Builds the library window and connects its widgets to the media controller. Scope, sort order
 * and search text go to the controller, whose filtered items come back through the list model to
 * the tiles. Toolbar, context menu and keys act on the selected items, and each change of
 * selection or of a selected item refreshes the actions and the info panel. The selection is
 * carried over model resets by item, not by row. The library is saved both on closing and on
 * destruction.
 */
#include "VMRUploaderMainWindow.h"

#include "UserDefaults.h"
#include "VMRAttachedWindow.h"
#include "VMRCollectionView.h"
#include "VMREncodingMenu.h"
#include "VMRInfoPanel.h"
#include "VMRLibraryDialogs.h"
#include "VMRMedia.h"
#include "VMRPreviewPanel.h"
#include "VMRMediaController.h"
#include "VMRMediaListModel.h"

#include <algorithm>

#include <QAction>
#include <QItemSelectionModel>
#include <QSignalBlocker>
#include <QActionGroup>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QStyle>
#include <QToolBar>
#include <QComboBox>
#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

VMRUploaderMainWindow::VMRUploaderMainWindow(std::shared_ptr<VMRMediaController> controller, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller))
{
    setWindowTitle(tr("Media"));
    auto* bar = new QHBoxLayout;
    scopes_ = new QButtonGroup(this);
    scopes_->setExclusive(true);
    for (auto scope : {VMRMediaController::AllScope, VMRMediaController::PublishedScope, VMRMediaController::UnpublishedScope,
                       VMRMediaController::MissingScope}) {
        auto* b = new QToolButton(this);
        b->setText(VMRMediaController::scopeName(scope));
        b->setCheckable(true);
        b->setChecked(scope == controller_->scope());
        // The scope's value serves as the button id, and the click handler casts it back.
        scopes_->addButton(b, int(scope));
        bar->addWidget(b);
    }
    connect(scopes_, &QButtonGroup::idClicked, this, [this](int id) { controller_->setScope(VMRMediaController::Scope(id)); });
    sort_ = new QComboBox(this);
    sort_->addItem(VMRMediaController::sortOrderName(VMRMediaController::SortChronologically));
    sort_->addItem(VMRMediaController::sortOrderName(VMRMediaController::SortChronologicallyReversed));
    // The index is the numeric SortOrder, so the entries have to stand in the enum's order. It is
    // set before the signal is connected, so showing the current order does not set it again.
    sort_->setCurrentIndex(int(controller_->sortOrder()));
    connect(sort_, &QComboBox::currentIndexChanged, this,
            [this](int i) { controller_->setSortOrder(VMRMediaController::SortOrder(i)); });
    bar->addWidget(sort_);
    bar->addStretch();
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(tr("Search"));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { controller_->setSearchText(t); });
    bar->addWidget(search_);

    model_ = new VMRMediaListModel(controller_, this);
    list_ = new VMRCollectionView(this);
    auto* tiles = new VMRMediaTileDelegate(list_);
    list_->setItemDelegate(tiles);
    // Setting the model gives the view a new selection model, so the connections to
    // selectionModel() below have to come after this.
    list_->setModel(model_);
    connect(tiles, &VMRMediaTileDelegate::encodingMenuRequested, this, [this](const QModelIndex& index, const QPoint& at) {
        if (auto media = model_->mediaAt(index.row()))
            showEncodingMenu(media, at);
    });
    // info_ stays null until the panel is first opened, hence the test here and in the handlers
    // below.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        validateActions();
        if (info_)
            info_->showSelection(selectedMedia());
    });
    // A selected item that changes (its publishing ends, its facts are read again) changes what
    // the toolbar offers and what Info shows, without being selected again.
    connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
        // A change in rows 0 to 4 with only row 7 selected stops here; with row 3 selected it goes
        // on to refresh.
        if (std::none_of(selected.begin(), selected.end(), [&](const QModelIndex& i) { return i.row() >= from.row() && i.row() <= to.row(); }))
            return;
        validateActions();
        if (info_)
            info_->showSelection(selectedMedia());
    });
    // The list is filtered again as items change: the selection stays with its items.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { selectionKeptOverReset_ = selectedMedia(); });
    // The view and its selection model were connected to the reset earlier, in setModel(), so they
    // have dropped the old selection by the time this runs and the kept one can be put back.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        QItemSelection kept;
        // Items are matched by pointer at their new rows. Those the filter now hides are not found
        // and so leave the selection.
        for (int row = 0; row < model_->rowCount(); ++row)
            if (selectionKeptOverReset_.contains(model_->mediaAt(row)))
                kept.select(model_->index(row, 0), model_->index(row, 0));
        selectionKeptOverReset_.clear();
        if (!kept.isEmpty()) {
            // Signals are held back so that the selection handler does not run as well; its work
            // is done once below, also when nothing could be kept.
            const QSignalBlocker quiet(list_->selectionModel());
            list_->selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect);
            // NoUpdate moves the current item without touching the selection just restored.
            list_->selectionModel()->setCurrentIndex(kept.indexes().first(), QItemSelectionModel::NoUpdate);
        }
        validateActions();
        if (info_)
            info_->showSelection(selectedMedia());
    });
    // Both need the filter: key presses arrive at the list itself, wheel events at its viewport.
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // A click beside the tiles gives row -1 and so no item, and no menu opens.
        const auto media = model_->mediaAt(list_->indexAt(at).row());
        if (!media)
            return;
        const QPoint global = list_->viewport()->mapToGlobal(at);
        QMenu menu(this);
        // The encoding menu belongs to the window and is reused, so it outlives the local menu it
        // is added to here.
        QMenu* encoding = encodingMenuFor(media);
        encoding->setTitle(tr("Encoding"));
        menu.addMenu(encoding);
        const QAction* edit = menu.addAction(tr("Quick Edit..."));
        menu.addSeparator();
        // These are the toolbar's own actions, so their enabled state and handlers come along.
        // They act on the selection, while the encoding, edit and error entries act on the item
        // under the pointer.
        for (ToolbarAction a : {CopyLinkAction, FindAction, DownloadAction})
            menu.addAction(actions_.value(a));
        const QAction* show = nullptr;
        if (!media->lastError().isNull()) {
            menu.addSeparator();
            show = menu.addAction(tr("Show Error"));
        }
        const QAction* chosen = menu.exec(global);
        // A dismissed menu returns null, and show is null too when the item has no error, so
        // chosen must be tested first. Choices in the encoding submenu or of a shared action have
        // handlers of their own and match neither branch.
        if (chosen && chosen == show)
            showError(media, global);
        else if (chosen && chosen == edit) {
            VMRMediaController::rememberWhereMouseClickedForTandrel(global);
            controller_->showQuickEditWindow(media);
        }
    });

    toolbar_ = new QToolBar(this);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    const struct {
        ToolbarAction which;
        QString title, theme;
        QStyle::StandardPixmap fallback;
        QKeySequence key;
    } tools[] = {
        {AddAction, tr("Add"), "list-add", QStyle::SP_FileDialogNewFolder, QKeySequence::Open},
        {PublishAction, tr("Publish"), "go-up", QStyle::SP_ArrowUp, {}},
        {RemoveAction, tr("Remove"), "list-remove", QStyle::SP_TrashIcon, {}},
        {CopyLinkAction, tr("Copy Link"), "edit-copy", QStyle::SP_FileLinkIcon, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C)},
        {FindAction, tr("Find Source Media..."), "edit-find", QStyle::SP_FileDialogContentsView, {}},
        {DownloadAction, tr("Download..."), "document-save", QStyle::SP_DialogSaveButton, {}},
        {InfoAction, tr("Info"), "dialog-information", QStyle::SP_MessageBoxInformation, {}},
        {PreviewAction, tr("Preview"), "document-print-preview", QStyle::SP_FileDialogInfoView, {}},
    };
    for (const auto& t : tools) {
        // The standard icon of the widget style is used where the icon theme lacks the named one.
        auto* a = toolbar_->addAction(QIcon::fromTheme(t.theme, style()->standardIcon(t.fallback)), t.title);
        if (!t.key.isEmpty()) {
            a->setShortcut(t.key);
            a->setShortcutContext(Qt::WindowShortcut);
        }
        actions_.insert(t.which, a);
    }
    connect(actions_[AddAction], &QAction::triggered, this, [this] { controller_->addMedia(); });
    connect(actions_[PublishAction], &QAction::triggered, this, [this] {
        // The loop runs over a list taken once, so a selection that changes while the actions are
        // performed does not disturb it.
        for (const auto& m : selectedMedia())
            controller_->performNextAction(m);
    });
    connect(actions_[RemoveAction], &QAction::triggered, this, [this] {
        const auto selection = selectedMedia();
        // Whether Ctrl is held when the action fires goes along as the second argument, as it does
        // for the Delete key in eventFilter().
        if (!selection.isEmpty())
            controller_->removeMedia(selection, QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier));
    });
    connect(actions_[CopyLinkAction], &QAction::triggered, this, [this] { controller_->copyLinkToClipboard(selectedMedia()); });
    connect(actions_[FindAction], &QAction::triggered, this, [this] { controller_->findSelectedMedia(selectedMedia()); });
    connect(actions_[DownloadAction], &QAction::triggered, this, [this] { controller_->downloadSelectedMedia(selectedMedia()); });
    connect(actions_[InfoAction], &QAction::triggered, this, [this] { toggleInfoWindow(); });
    connect(actions_[PreviewAction], &QAction::triggered, this, [this] { showQuicklook(); });
    toolbar_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(toolbar_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        QAction* small = menu.addAction(tr("Use Small Icons"));
        small->setCheckable(true);
        // The check mark is worked out each time the menu opens, since the icon size itself is the
        // only record of the setting.
        small->setChecked(usingSmallToolbarIcons());
        // What the framework is doing (its queues and the worker's pending jobs), for when an
        // item seems stuck.
        menu.addSeparator();
        connect(menu.addAction(tr("Show Operation Queues")), &QAction::triggered, this,
                [this] { controller_->showOperationQueueMonitor(); });
        // A dismissed menu returns null, which never equals small, so the size is left alone.
        if (menu.exec(toolbar_->mapToGlobal(at)) == small)
            toggleUsingSmallToolbarIcons();
    });
    // The library starts with the small toolbar.
    toolbar_->setIconSize(QSize(16, 16));
    setAcceptDrops(true);
    connect(controller_.get(), &VMRMediaController::mediaSelectionRequested, this, [this](const std::shared_ptr<VMRMedia>& media) {
        // An item the filter hides has row -1; the selection is then cleared and nothing is
        // selected.
        const int row = model_->rowOf(media);
        list_->clearSelection();
        if (row >= 0)
            list_->setCurrentIndex(model_->index(row, 0));
    });
    restoreGeometry(UserDefaults::standard().objectForKey(kMediaWindowFrameKey).toByteArray());
    // Prompts and application window are only filled in when the controller has none, so those set
    // earlier are kept.
    if (!controller_->prompts())
        controller_->setPrompts(std::make_shared<VMRLibraryDialogs>(this));
    if (!controller_->applicationWindow())
        controller_->setApplicationWindow(this);

    status_ = new QLabel(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(toolbar_);
    layout->addLayout(bar);
    layout->addWidget(list_, 1);
    layout->addWidget(status_);

    // The label has to exist before this registration, because the callback writes the status text
    // into it.
    statusObserver_ = controller_->addObserver(
        QStringLiteral("statusDescription"), [this](const Observable::Change& c) { status_->setText(c.newValue.toString()); },
        Observable::ObserveOnMainThread | Observable::ObserveInitial);
    // Comes after all actions are in actions_, as validateActions() looks them up there without
    // testing for null.
    validateActions();
}

VMRUploaderMainWindow::~VMRUploaderMainWindow()
{
    // The callback captures this window, and the shared controller may live on after it, so the
    // observer must go first.
    controller_->removeObserver(statusObserver_);
    // The library is kept when its window closes.
    controller_->saveVMRMediaObjects();
}

QList<std::shared_ptr<VMRMedia>> VMRUploaderMainWindow::selectedMedia() const
{
    QList<std::shared_ptr<VMRMedia>> out;
    // The result follows the order of the selection model, which need not be the order of the
    // rows.
    for (const QModelIndex& i : list_->selectionModel()->selectedIndexes())
        if (auto m = model_->mediaAt(i.row()))
            out.append(m);
    return out;
}

QWidget* VMRUploaderMainWindow::showError(const std::shared_ptr<VMRMedia>& media, const QPoint& globalPoint)
{
    const VMRError error = media->lastError();
    const QString text = error.isNull() ? tr("No message provided") : error.descriptionWithShortReason();
    auto* description = new QLabel(text);
    description->setWordWrap(true);
    description->setMargin(12);
    const QFontMetricsF metrics(description->font());
    // The popup's size is worked out from the text's width on a single line and the line height
    // rounded up to a whole number.
    const QSizeF size = VMRMediaController::errorPopupSize(metrics.horizontalAdvance(text), std::ceil(metrics.height()));
    description->resize(size.toSize());
    auto* popup = new VMRAttachedWindow(description, globalPoint, this);
    popup->popup();
    return popup;
}

bool VMRUploaderMainWindow::event(QEvent* event)
{
    // The controller is told of each activation, and the event still goes to the base class for
    // its normal handling.
    if (event->type() == QEvent::WindowActivate)
        controller_->windowDidBecomeKey();
    return QWidget::event(event);
}

bool VMRUploaderMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only announced, not consumed, so the list still scrolls.
    if (watched == list_->viewport() && event->type() == QEvent::Wheel)
        NotificationCenter::defaultCenter().postNotification(kScrollWheelEvent);
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Returning true keeps Space from the list, which would otherwise use the key for its own
        // selection handling.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            showQuicklook();
            return true;
        }
        if (key->key() == Qt::Key_I && key->modifiers() == Qt::ControlModifier) {
            toggleInfoWindow();
            return true;
        }
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
            const auto selection = selectedMedia();
            // With nothing selected the key is not consumed and goes on to the list.
            if (!selection.isEmpty()) {
                controller_->removeMedia(selection, key->modifiers().testFlag(Qt::ControlModifier));
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- toolbar ----

void VMRUploaderMainWindow::validateActions()
{
    // One snapshot of the selection serves all the checks, so they agree with each other. Add and
    // Info are not touched here and stay available with nothing selected.
    const auto selection = selectedMedia();
    // One item with a next step is enough to enable the action, although its handler then calls
    // performNextAction() for each selected item.
    actions_[PublishAction]->setEnabled(std::any_of(selection.begin(), selection.end(), [](const auto& m) { return m->nextActionAvailable(); }));
    actions_[RemoveAction]->setEnabled(!selection.isEmpty());
    actions_[CopyLinkAction]->setEnabled(VMRMediaController::validateSelectionAction(VMRMediaController::CopyLinkAction, selection));
    actions_[FindAction]->setEnabled(VMRMediaController::validateSelectionAction(VMRMediaController::FindAction, selection));
    actions_[DownloadAction]->setEnabled(VMRMediaController::validateSelectionAction(VMRMediaController::DownloadAction, selection));
    actions_[PreviewAction]->setEnabled(!VMRMediaController::selectedMediaURLS(selection).isEmpty());
    if (selection.size() == 1)
        actions_[PublishAction]->setText(selection.first()->nextActionName());
}

bool VMRUploaderMainWindow::usingSmallToolbarIcons() const
{
    // Any height up to 16 counts as small, so toggling switches between 16 and 32.
    return toolbar_->iconSize().height() <= 16;
}

void VMRUploaderMainWindow::toggleUsingSmallToolbarIcons()
{
    toolbar_->setIconSize(usingSmallToolbarIcons() ? QSize(32, 32) : QSize(16, 16));
}

// ---- the encoding menu ----

QMenu* VMRUploaderMainWindow::encodingMenuFor(const std::shared_ptr<VMRMedia>& media)
{
    // Built on first use and then kept; later calls only change the item it applies to and the
    // check marks.
    if (!encodingMenu_) {
        encodingMenu_ = new QMenu(this);
        encodingMenu_->setToolTipsVisible(true);
        auto* group = new QActionGroup(encodingMenu_);
        // An ordinary exclusive group would not let its checked action be unchecked. This policy
        // allows none to be checked, as needed for an item whose mask matches no entry.
        group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        for (const auto& e : VMREncodingMenu::entries()) {
            // A tag of 0 marks a separator, which gets no data and stays outside the group.
            if (e.tag <= 0) {
                encodingMenu_->addSeparator();
                continue;
            }
            QAction* a = encodingMenu_->addAction(e.title);
            a->setToolTip(e.toolTip);
            a->setData(e.tag);
            a->setCheckable(true);
            group->addAction(a);
        }
        // Connected once, when the menu is built. The item is read when an entry is chosen, so the
        // choice goes to the one the menu was last opened for. Choosing the entry already checked
        // writes the same mask again and so changes no flag.
        connect(encodingMenu_, &QMenu::triggered, this, [this](QAction* a) {
            if (encodingMenuMedia_)
                VMREncodingMenu::setEncodingUsingMask(*encodingMenuMedia_, a->data().toInt());
        });
    }
    encodingMenuMedia_ = media;
    const int checked = media ? VMREncodingMenu::checkedTagFor(*media) : 0;
    // setChecked() does not send triggered, so renewing the marks writes nothing to the item. With
    // checked at 0 every entry is cleared, since the entries' tags are above 0.
    for (QAction* a : encodingMenu_->actions())
        if (!a->isSeparator())
            a->setChecked(a->data().toInt() == checked);
    return encodingMenu_;
}

void VMRUploaderMainWindow::showEncodingMenu(const std::shared_ptr<VMRMedia>& media, const QPoint& globalPoint)
{
    // popup() returns at once; the choice arrives later through the triggered handler.
    encodingMenuFor(media)->popup(globalPoint);
}

// ---- preview and info ----

void VMRUploaderMainWindow::showQuicklook()
{
    // The same command opens and closes the preview, so a second Space on the list closes it.
    if (preview_ && preview_->isVisible()) {
        preview_->close();
        activateWindow();
        return;
    }
    QList<VMRPreviewPanel::Item> items;
    // Items without their local file are left out, so the preview may hold fewer movies than are
    // selected.
    for (const auto& m : selectedMedia())
        if (!m->missingLocalFile())
            items.append({QUrl::fromLocalFile(m->path()), m->title(), m->icon()});
    // Leaves before a panel is created when there is no file to show.
    if (items.isEmpty())
        return;
    if (!preview_)
        preview_ = new VMRPreviewPanel(this);
    preview_->setItems(items);
    preview_->show();
    preview_->raise();
    // The main window is made active again, so the keys keep going to it and not to the preview
    // just raised.
    activateWindow();
}

void VMRUploaderMainWindow::toggleInfoWindow()
{
    if (!info_) {
        info_ = new VMRInfoPanel(this);
        // Selection changes before the panel existed never reached it, so it is filled here once.
        // From then on the handlers update it even while it is hidden.
        info_->showSelection(selectedMedia());
    }
    if (info_->isVisible()) {
        info_->hide();
    } else {
        info_->show();
        info_->raise();
    }
    activateWindow();
}

// ---- drops ----

bool VMRUploaderMainWindow::addDroppedFiles(const QList<QUrl>& urls)
{
    QStringList paths;
    // Links that are not local files are skipped. A mixed drop adds just the files, and a drop
    // without any file returns false so that dropEvent() refuses it.
    for (const QUrl& u : urls)
        if (u.isLocalFile())
            paths.append(u.toLocalFile());
    if (paths.isEmpty())
        return false;
    controller_->addNewMediaObjects(paths);
    return true;
}

// A drag of files is offered a copy; anything else is refused.
static void offerCopyOfFiles(QDragMoveEvent* event)
{
    if (event->mimeData()->hasUrls()) {
        // accept() keeps the action set here, so the source is told of a copy even if it proposed
        // a move.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void VMRUploaderMainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    offerCopyOfFiles(event);
}

void VMRUploaderMainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    // Answered again on each move, by the same rule as on entry, so the offer stays a copy while
    // the pointer is over the window.
    offerCopyOfFiles(event);
}

void VMRUploaderMainWindow::dropEvent(QDropEvent* event)
{
    // Having links is not enough: the drop is accepted only if at least one of them was a local
    // file.
    if (event->mimeData()->hasUrls() && addDroppedFiles(event->mimeData()->urls())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void VMRUploaderMainWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides a window by default, without destroying it, so geometry and library are
    // stored here and not left to the destructor.
    UserDefaults::standard().setObject(kMediaWindowFrameKey, saveGeometry());
    controller_->saveVMRMediaObjects();
    QWidget::closeEvent(event);
}
