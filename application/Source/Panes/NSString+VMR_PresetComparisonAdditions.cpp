#include "NSString+VMR_PresetComparisonAdditions.h"

#include <QStringList>

#include <cstdlib>

namespace NSStringVMR_PresetComparisonAdditions {

namespace {

// The leading integer of a text, as C's integer parsing reads it (0 when there is none).
int leadingInt(const QString& text)
{
    return std::atoi(text.toLatin1().constData());
}

long area(const QString& text)
{
    const QSize s = _vmr_parseWidthHeightString(text);
    return long(float(s.width()) * float(s.height()));
}

} // namespace

QSize _vmr_parseWidthHeightString(const QString& text)
{
    QString compact = text;
    compact.remove(QLatin1Char(' '));
    const QStringList parts = compact.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return QSize(0, 0);
    return QSize(leadingInt(parts[0]), leadingInt(parts[1]));
}

int compareWidthHeightString(const QString& text, const QString& other)
{
    if (other.isNull())
        return -1;
    const long a = area(text), b = area(other);
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace NSStringVMR_PresetComparisonAdditions
