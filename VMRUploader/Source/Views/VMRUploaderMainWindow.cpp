#include "VMRUploaderMainWindow.h"

#include "VMRAttachedWindow.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMRMediaListModel.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCursor>
#include <QFontMetricsF>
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
        scopes_->addButton(b, int(scope));
        bar->addWidget(b);
    }
    connect(scopes_, &QButtonGroup::idClicked, this, [this](int id) { controller_->setScope(VMRMediaController::Scope(id)); });
    sort_ = new QComboBox(this);
    sort_->addItem(VMRMediaController::sortOrderName(VMRMediaController::SortChronologically));
    sort_->addItem(VMRMediaController::sortOrderName(VMRMediaController::SortChronologicallyReversed));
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
    list_ = new QListView(this);
    list_->setViewMode(QListView::IconMode);
    list_->setResizeMode(QListView::Adjust);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setIconSize(QSize(128, 96));
    list_->setModel(model_);
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const auto media = model_->mediaAt(list_->indexAt(at).row());
        if (!media || media->lastError().isNull())
            return;
        QMenu menu(this);
        const QAction* show = menu.addAction(tr("Show Error"));
        const QPoint global = list_->viewport()->mapToGlobal(at);
        if (menu.exec(global) == show)
            showError(media, global);
    });

    status_ = new QLabel(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(list_, 1);
    layout->addWidget(status_);

    statusObserver_ = controller_->addObserver(
        QStringLiteral("statusDescription"), [this](const Observable::Change& c) { status_->setText(c.newValue.toString()); },
        Observable::ObserveOnMainThread | Observable::ObserveInitial);
}

VMRUploaderMainWindow::~VMRUploaderMainWindow()
{
    controller_->removeObserver(statusObserver_);
    // The library is kept when its window closes.
    controller_->saveVMRMediaObjects();
}

QList<std::shared_ptr<VMRMedia>> VMRUploaderMainWindow::selectedMedia() const
{
    QList<std::shared_ptr<VMRMedia>> out;
    for (const QModelIndex& i : list_->selectionModel()->selectedIndexes())
        if (auto m = model_->mediaAt(i.row()))
            out.append(m);
    return out;
}

QWidget* VMRUploaderMainWindow::showError(const std::shared_ptr<VMRMedia>& media, const QPoint& globalPoint)
{
    const VMRError error = media->lastError();
    const QString text = error.isNull() ? tr("No message provided") : error.localizedDescription();
    auto* description = new QLabel(text);
    description->setWordWrap(true);
    description->setMargin(12);
    const QFontMetricsF metrics(description->font());
    const QSizeF size = VMRMediaController::errorPopupSize(metrics.horizontalAdvance(text), std::ceil(metrics.height()));
    description->resize(size.toSize());
    auto* popup = new VMRAttachedWindow(description, globalPoint, this);
    popup->popup();
    return popup;
}

bool VMRUploaderMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == list_->viewport() && event->type() == QEvent::Wheel)
        NotificationCenter::defaultCenter().postNotification(kScrollWheelEvent);
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
            const auto selection = selectedMedia();
            if (!selection.isEmpty()) {
                controller_->removeMedia(selection, key->modifiers().testFlag(Qt::ControlModifier));
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}
