#pragma once
// The library window's list: the controller's filtered items, one row each, with what a tile
// shows. Follows the filter and each shown item's visible changes. Main thread.

#include "Observable.h"

#include <QAbstractListModel>
#include <QHash>

#include <memory>

class VMRMedia;
class VMRMediaController;

class VMRMediaListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        StateRole = Qt::UserRole + 1,
        ProgressRole,
        PublishedRole,
        LiveRole,
        NextActionRole,
        CurrentActionRole,
        LinkRole,
        DescriptionRole,
        LastErrorRole,
    };
    explicit VMRMediaListModel(std::shared_ptr<VMRMediaController> controller, QObject* parent = nullptr);
    ~VMRMediaListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Titles are editable; an empty title is refused.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // The row of an item, -1 when it is not shown.
    int rowOf(const std::shared_ptr<VMRMedia>& media) const { return int(rows_.indexOf(media)); }
    std::shared_ptr<VMRMedia> mediaAt(int row) const;

private:
    void reload();
    void unobserve();
    std::shared_ptr<VMRMediaController> controller_;
    QList<std::shared_ptr<VMRMedia>> rows_;
    QList<std::pair<std::shared_ptr<VMRMedia>, Observable::ObserverId>> observers_;
};
