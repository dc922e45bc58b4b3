#pragma once
// A table on which Return commits an edit and leaves the table focused without editing the next
// cell; Tab still moves on. Main thread.

#include <QTableView>

class NoEditNextTableView : public QTableView {
    Q_OBJECT
public:
    explicit NoEditNextTableView(QWidget* parent = nullptr);

protected:
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
};
