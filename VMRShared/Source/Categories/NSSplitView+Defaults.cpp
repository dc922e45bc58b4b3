/*
 * Saves the geometry of a splitter's first two panes as one string of eight numbers and restores
 * it. Both directions rely on the same field order and ignore splitters with fewer than two panes.
 */
#include "NSSplitView+Defaults.h"

#include "Format.h"
#include "UserDefaults.h"

#include <QRegularExpression>
#include <QSplitter>

namespace NSSplitViewDefaults {

void saveDefault(const QSplitter& splitter, const QString& key)
{
    if (splitter.count() < 2)
        return;
    const QRect a = splitter.widget(0)->geometry();
    const QRect b = splitter.widget(1)->geometry();
    UserDefaults::standard().setObject(key, stringWithFormat("%f %f %f %f %f %f %f %f", double(a.x()), double(a.y()),
                                                             double(a.width()), double(a.height()), double(b.x()),
                                                             double(b.y()), double(b.width()), double(b.height())));
}

void restoreDefault(QSplitter& splitter, const QString& key)
{
    const QVariant value = UserDefaults::standard().objectForKey(key);
    if (value.typeId() != QMetaType::QString || splitter.count() < 2)
        return;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList fields = value.toString().split(blanks, Qt::SkipEmptyParts);
    if (fields.size() < 8)
        return;
    double v[8];
    // All eight fields are parsed before a widget is touched, so a malformed value leaves the
    // splitter as it was.
    for (int i = 0; i < 8; ++i) {
        bool ok = false;
        v[i] = fields[i].toDouble(&ok);
        if (!ok)
            return;
    }
    splitter.widget(0)->setGeometry(QRectF(v[0], v[1], v[2], v[3]).toRect());
    splitter.widget(1)->setGeometry(QRectF(v[4], v[5], v[6], v[7]).toRect());
    const bool horizontal = splitter.orientation() == Qt::Horizontal;
    // Starting from the current sizes keeps the entries of panes after the second. For a
    // horizontal splitter, "0 0 200 600 205 0 595 600" sets the first two to 200 and 595.
    QList<int> sizes = splitter.sizes();
    sizes[0] = int(horizontal ? v[2] : v[3]);
    sizes[1] = int(horizontal ? v[6] : v[7]);
    splitter.setSizes(sizes);
}

} // namespace NSSplitViewDefaults
