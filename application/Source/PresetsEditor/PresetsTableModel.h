#pragma once
// The presets table of the presets editor: one row per arranged preset of a presets list, the
// name in the first column (editable in place) and whether it is a factory preset.
//
// Main thread.

#include <QAbstractTableModel>

class PresetsArrayController;
class Preset;

class PresetsTableModel : public QAbstractTableModel {
public:
    explicit PresetsTableModel(PresetsArrayController& presets, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    Preset* presetAt(int row) const;
    int rowOf(const Preset* preset) const;
    // The list was fetched or sorted again.
    void reload();

private:
    PresetsArrayController& presets_;
};
