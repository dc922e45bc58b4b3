/*
 * Runs a window that shows one preference pane at a time, chosen from a toolbar. Panes are
 * collected by name first; the window, its toolbar items and its view stack are built once, on
 * first need, so panes have to be added before that. Both toolbar clicks and the first opening go
 * through loadPaneNamed, which fetches the view, puts it in the stack and fits the window to it.
 * The pane name links everything: map key, toolbar identifier and window title.
 */
#include "PreferencesWindowController.h"

#include "NSWindow+VMRAdditions.h"

#include <QAction>
#include <QActionGroup>
#include <QPixmap>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

PreferencesWindowController::PreferencesWindowController() = default;

PreferencesWindowController::~PreferencesWindowController()
{
    // The panes' views live in the window's stack; let the window delete them before the panes go.
    window_.reset();
}

PreferencePane* PreferencesWindowController::pane(const QString& name) const
{
    auto it = preferencePanes_.find(name);
    return it == preferencePanes_.end() ? nullptr : it->second.get();
}

void PreferencesWindowController::addPane(std::unique_ptr<PreferencePane> pane)
{
    // The name is read before the move empties the pointer. A second pane of the same name
    // replaces the first one in the map, while the order list keeps both entries.
    const QString name = pane->paneName();
    panesOrder_.append(name);
    preferencePanes_[name] = std::move(pane);
}

void PreferencesWindowController::buildWindow()
{
    if (window_)
        return;
    // A top-level window has no Qt parent, so the unique_ptr owns it; toolbar, stack and layout
    // are its children and go with it.
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    toolbar_ = new QToolBar(window_.get());
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setMovable(false);
    items_ = new QActionGroup(toolbar_);
    items_->setExclusive(true);
    QStringList seen;
    for (const QString& name : panesOrder_) {
        if (seen.contains(name))
            continue; // a name listed twice has one item
        seen.append(name);
        PreferencePane* p = pane(name);
        QAction* item = toolbar_->addAction(QIcon(QPixmap::fromImage(p->paneIcon())), name);
        item->setObjectName(name);
        item->setToolTip(p->paneToolTip());
        // Only checkable items can show as selected; the others still load their pane when
        // clicked.
        item->setCheckable(toolbarSelectableItemIdentifiers().contains(name));
        items_->addAction(item);
        // triggered fires on a click but not on setChecked, so selecting an item from code does
        // not load a pane again.
        connect(item, &QAction::triggered, this, [this, name] { loadPaneNamed(name); });
    }
    toolbar_->setVisible(alwaysShowsToolbar_ || panesOrder_.size() > 1);
    layout->addWidget(toolbar_);
    stack_ = new QStackedWidget(window_.get());
    layout->addWidget(stack_, 1);
}

QString PreferencesWindowController::selectedItemIdentifier() const
{
    // There are no items before the window is built, which gives an empty identifier.
    const QAction* a = items_ ? items_->checkedAction() : nullptr;
    return a ? a->objectName() : QString();
}

void PreferencesWindowController::setSelectedItemIdentifier(const QString& identifier)
{
    if (!items_)
        return;
    // Only marks the toolbar item; the pane shown does not change. An unknown identifier keeps the
    // present selection.
    for (QAction* a : items_->actions())
        if (a->objectName() == identifier && a->isCheckable())
            a->setChecked(true);
}

void PreferencesWindowController::showPreferencesWindow()
{
    buildWindow();
    // Reopening the window keeps the pane shown last; only the first opening picks the first pane.
    if (shownPane_.isEmpty() && !panesOrder_.isEmpty())
        loadPaneNamed(panesOrder_.first());
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Centring happens once, so a position the user chose later survives reopening.
    if (alwaysOpensCentered_ && !centred_) {
        NSWindowVMRAdditions::centerOverWindow(window_.get(), nullptr);
        centred_ = true;
    }
}

bool PreferencesWindowController::loadPaneNamed(const QString& name)
{
    // Failing here or on a missing view leaves the shown pane, title and size untouched.
    PreferencePane* p = pane(name);
    if (!p)
        return false;
    buildWindow();
    QWidget* view = p->paneView();
    if (!view)
        return false;
    // Adding the view gives it a parent, which hands its ownership from the pane to the window. A
    // view already in the stack is only brought to the front.
    if (stack_->indexOf(view) < 0)
        stack_->addWidget(view);
    stack_->setCurrentWidget(view);
    shownPane_ = name;
    window_->setWindowTitle(name);
    // The window fits the pane; only the axes the pane allows stay resizable.
    const QSize hint = view->sizeHint().expandedTo(view->minimumSizeHint());
    const int toolbarHeight = toolbar_->isVisible() ? toolbar_->sizeHint().height() : 0;
    const QSize size(hint.width(), hint.height() + toolbarHeight);
    // The limits of the previous pane are lifted first; otherwise a pane 600 wide after one fixed
    // at 400 would be held at 400 by resize.
    window_->setMinimumSize(0, 0);
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window_->resize(size);
    // Equal minimum and maximum pin an axis that the pane does not allow to change.
    if (!p->allowsHorizontalResizing()) {
        window_->setMinimumWidth(size.width());
        window_->setMaximumWidth(size.width());
    }
    if (!p->allowsVerticalResizing()) {
        window_->setMinimumHeight(size.height());
        window_->setMaximumHeight(size.height());
    }
    return true;
}
