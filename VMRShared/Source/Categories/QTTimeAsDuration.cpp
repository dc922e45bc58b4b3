/*
 * Turns movie times into duration text and orders them by real length. The transformer checks a
 * boxed value, then hands it to the static formatter, while the comparison functions work on the
 * raw fields alone. A transformer object is registered by name during static initialisation, so no
 * set-up call is needed.
 */
#include "QTTimeAsDuration.h"

#include "Format.h"

#include <memory>

namespace {
const bool registered = [] {
    ValueTransformer::setValueTransformer(std::make_shared<QTTimeAsDuration>(), QStringLiteral("QTTimeAsDuration"));
    return true;
}();
} // namespace

QString QTTimeAsDuration::formatQTTimeAsHMS(const QTTime& time, bool fillZeroes)
{
    if (time.timeScale == 0)
        return {};
    // Integer division drops the fraction of a second: 2234399 units at scale 600 give 3723, which
    // splits into 1, 62 % 60 = 2 and 3, so "01:02:03".
    const int64_t s = time.timeValue / int64_t(time.timeScale);
    const int hours = int(s / 3600);
    const int minutes = int((s / 60) % 60);
    const int seconds = int(s % 60);
    if (fillZeroes)
        return stringWithFormat("%02d:%02d:%02d", hours, minutes, seconds);
    if (hours > 0)
        return stringWithFormat("%2dhr%s %2dm %2ds", hours, hours > 1 ? "s" : "", minutes, seconds);
    if (minutes > 0)
        return stringWithFormat("%2dm %2ds", minutes, seconds);
    return stringWithFormat("%2ds", seconds);
}

QVariant QTTimeAsDuration::transformedValue(const QVariant& value) const
{
    (void)registered;
    if (!value.isValid())
        return QString(QLatin1String(""));
    // The type must match exactly, so a plain number is refused rather than converted.
    if (value.metaType() != QMetaType::fromType<QTTime>())
        return {};
    const QString text = formatQTTimeAsHMS(value.value<QTTime>());
    if (text.isNull())
        return {};
    return text;
}

namespace NSValueQTTimeAsDuration {

std::strong_ordering compareQTTime(const QTTime& receiver, const QTTime& other)
{
    if (receiver.timeScale == other.timeScale)
        return receiver.timeValue <=> other.timeValue;
    // Cross-multiplied in 128 bits: the same length in different scales compares equal, and
    // nothing overflows.
    const __int128 a = __int128(receiver.timeValue) * other.timeScale;
    const __int128 b = __int128(other.timeValue) * receiver.timeScale;
    // Multiplying both sides by the two scales reverses their order when exactly one scale is
    // negative, so the answer is swapped back.
    const bool flip = (receiver.timeScale < 0) != (other.timeScale < 0);
    if (a == b)
        return std::strong_ordering::equal;
    return (a < b) != flip ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::strong_ordering compareQTTime(const QVariant& receiver, const QVariant& other)
{
    return compareQTTime(receiver.value<QTTime>(), other.value<QTTime>());
}

} // namespace NSValueQTTimeAsDuration
