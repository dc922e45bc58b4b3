#include "NoEditNextTableView.h"

NoEditNextTableView::NoEditNextTableView(QWidget* parent) : QTableView(parent) {}

void NoEditNextTableView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    // Return ends an edit with a submit; Tab and Backtab ask for the next or previous item.
    if (hint == QAbstractItemDelegate::SubmitModelCache) {
        QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
        if (model())
            model()->submit();
        setFocus(Qt::OtherFocusReason);
        return;
    }
    QTableView::closeEditor(editor, hint);
}
