#pragma once
// Duration text for movie times: a clock ("01:02:03") or a short word form (" 1hr  2m  3s").
// Also a one-way value transformer for bindings, registered as "QTTimeAsDuration", whose input
// is a QTTime in a QVariant. Thread-safe.

#include "ValueTransformer.h"

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <compare>
#include <cstdint>

// A movie time: timeValue units of 1/timeScale seconds.
struct QTTime {
    int64_t timeValue = 0;
    long timeScale = 0;
    long flags = 0;
};
Q_DECLARE_METATYPE(QTTime)

class QTTimeAsDuration : public ValueTransformer {
public:
    // Whole seconds of the time as hours, minutes and seconds; a null QString for a time scale of 0.
    // fillZeroes: "%02d:%02d:%02d"; otherwise "%2dhr%s %2dm %2ds", "%2dm %2ds" or "%2ds".
    static QString formatQTTimeAsHMS(const QTTime& time, bool fillZeroes);
    static QString formatQTTimeAsHMS(const QTTime& time) { return formatQTTimeAsHMS(time, true); }

    // The clock text of a boxed QTTime; the empty string for an invalid QVariant; an invalid
    // QVariant for a time scale of 0 or a value that is no time.
    QVariant transformedValue(const QVariant& value) const override;
    static QMetaType transformedValueClass() { return QMetaType::fromType<QTTime>(); }
    bool allowsReverseTransformation() const override { return false; }
};

// Comparison of boxed times, by their real length when the scales differ.
namespace NSValueQTTimeAsDuration {
std::strong_ordering compareQTTime(const QTTime& receiver, const QTTime& other);
std::strong_ordering compareQTTime(const QVariant& receiver, const QVariant& other);
} // namespace NSValueQTTimeAsDuration
