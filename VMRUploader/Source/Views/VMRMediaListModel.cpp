/*
 * Presents the controller's filtered items as a flat list and passes on their changes to the view.
 * reload() runs at construction and at each filter change: it either has the unchanged rows
 * redrawn or resets the model and registers observers on the new items. A change in an observed
 * property then comes back as dataChanged for that item's row. Edits of the title go the other
 * way, through setData() to the item.
 */
#include "VMRMediaListModel.h"

#include "VMRMedia.h"
#include "VMRMediaController.h"

VMRMediaListModel::VMRMediaListModel(std::shared_ptr<VMRMediaController> controller, QObject* parent)
    : QAbstractListModel(parent), controller_(std::move(controller))
{
    connect(controller_.get(), &VMRMediaController::filteredMoviesChanged, this, &VMRMediaListModel::reload);
    reload();
}

VMRMediaListModel::~VMRMediaListModel()
{
    // The observers' callbacks capture this model, and the items can outlive it, so they are
    // removed before it goes.
    unobserve();
}

void VMRMediaListModel::unobserve()
{
    // The list holds a shared pointer beside each id, so an item is still alive here even if the
    // controller has dropped it.
    for (const auto& [media, id] : observers_)
        media->removeObserver(id);
    observers_.clear();
}

void VMRMediaListModel::reload()
{
    // The same items in the same order: their rows are told to be drawn again, the list is kept
    // (and with it the selection and the scroll position).
    if (const auto filtered = controller_->filteredMovies(); filtered == rows_ && !rows_.isEmpty()) {
        emit dataChanged(index(0), index(int(rows_.size()) - 1));
        return;
    }
    // The reset must begin while rows_ still holds the old items: the main window answers
    // modelAboutToBeReset by reading the selected items through mediaAt().
    beginResetModel();
    unobserve();
    rows_ = controller_->filteredMovies();
    for (const auto& m : rows_) {
        // The callback only compares this pointer and never reads through it.
        const VMRMedia* key = m.get();
        for (const QString& k : {QStringLiteral("state"), QStringLiteral("title"), QStringLiteral("progress"), QStringLiteral("published"),
                                 QStringLiteral("lastError"), QStringLiteral("icon"), QStringLiteral("movieDescription"),
                                 QStringLiteral("publishedURL"), QStringLiteral("live"), QStringLiteral("locked"), QStringLiteral("movieMetadata"),
                                 QStringLiteral("alias")})
            observers_.append({m, m->addObserver(k, [this, key](const Observable::Change&) {
                                   // The row is looked up when the change arrives, and an item
                                   // that is no longer listed announces nothing.
                                   for (int row = 0; row < rows_.size(); ++row)
                                       if (rows_[row].get() == key)
                                           emit dataChanged(index(row), index(row));
                               },
                                                 Observable::ObserveOnMainThread)});
    }
    endResetModel();
}

int VMRMediaListModel::rowCount(const QModelIndex& parent) const
{
    // Items have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : int(rows_.size());
}

std::shared_ptr<VMRMedia> VMRMediaListModel::mediaAt(int row) const
{
    // An invalid index has row -1, so callers may pass its row unchecked and get null.
    return row >= 0 && row < rows_.size() ? rows_[row] : nullptr;
}

QVariant VMRMediaListModel::data(const QModelIndex& index, int role) const
{
    const auto m = mediaAt(index.row());
    if (!m || !index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return m->title();
    // The movie's file, for the eye and for assistive tools alike.
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole: return m->toolTip();
    case Qt::DecorationRole: return m->icon();
    case StateRole: return m->state();
    case ProgressRole: return m->progress();
    case PublishedRole: return m->published();
    case LiveRole: return m->live();
    case NextActionRole: return m->nextActionName();
    case CurrentActionRole: return m->currentActionName();
    case LinkRole: return m->publishedURL();
    case DescriptionRole: return m->movieDescription();
    case LastErrorRole: return m->lastError().descriptionWithShortReason();
    default: return {};
    }
}

QHash<int, QByteArray> VMRMediaListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(StateRole, "state");
    names.insert(ProgressRole, "progress");
    names.insert(PublishedRole, "published");
    names.insert(LiveRole, "live");
    names.insert(NextActionRole, "nextActionName");
    names.insert(CurrentActionRole, "currentActionName");
    names.insert(LinkRole, "publishedURL");
    names.insert(DescriptionRole, "movieDescription");
    names.insert(LastErrorRole, "lastError");
    return names;
}

Qt::ItemFlags VMRMediaListModel::flags(const QModelIndex& index) const
{
    const Qt::ItemFlags f = QAbstractListModel::flags(index);
    // Without the editable flag the view would not open the title editor.
    return index.isValid() ? f | Qt::ItemIsEditable : f;
}

bool VMRMediaListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    const auto m = mediaAt(index.row());
    // A refused title returns false and leaves the item as it was. The text is validated as typed,
    // then stored without the spaces around it.
    if (!m || role != Qt::EditRole || !VMRMedia::validateTitle(value.toString(), nullptr))
        return false;
    m->setTitle(value.toString().trimmed());
    emit dataChanged(index, index);
    return true;
}
