/*
 * Turns the library's selection into a page number and a set of display texts. updateSelection()
 * has to run first: it keeps the item only when exactly one is selected, and the text getters read
 * from that kept item. Without one they return empty strings. Values come from the item's metadata
 * at each call, so nothing is cached.
 */
#include "VMRInfoController.h"

#include "Format.h"
#include "VMRMedia.h"
#include "VMROperationBase.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSizeF>

void VMRInfoController::updateSelection(const QList<std::shared_ptr<VMRMedia>>& selection)
{
    page_ = selection.size() == 1 ? OneItem : (selection.isEmpty() ? NoItem : SeveralItems);
    media_ = selection.size() == 1 ? selection.first() : nullptr;
}

QString VMRInfoController::metadataText(const QString& key) const
{
    // A key the metadata lacks yields an invalid QVariant, whose string is empty.
    return media_ ? media_->movieMetadata().value(key).toString() : QString();
}

QString VMRInfoController::codecs() const
{
    return metadataText(kMediaMetadataCodec);
}

QString VMRInfoController::duration() const
{
    return media_ ? media_->formattedDuration() : QString();
}

QString VMRInfoController::dimensions() const
{
    if (!media_)
        return {};
    const QVariant v = media_->movieMetadata().value(kMediaMetadataDimensions);
    // A default QSizeF is invalid, so a value of another type goes on to be parsed as text below.
    QSizeF size = v.metaType() == QMetaType::fromType<QSizeF>() || v.metaType() == QMetaType::fromType<QSize>() ? v.toSizeF() : QSizeF();
    if (!size.isValid()) {
        // The worker writes "{w, h}"; older items hold "w x h".
        static const QRegularExpression form(QStringLiteral("^\\s*\\{?\\s*([0-9.]+)\\s*[,x]\\s*([0-9.]+)\\s*\\}?\\s*$"));
        // "{640, 480}" and "640 x 480" both capture 640 and 480. Text in another form gives an
        // empty result.
        const auto m = form.match(v.toString());
        if (!m.hasMatch())
            return {};
        size = QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble());
    }
    // The conversion to long cuts off fractions: 853.3 is shown as 853.
    return stringWithFormat("%ld x %ld", long(size.width()), long(size.height()));
}

QString VMRInfoController::audioInfo() const
{
    return metadataText(kMediaMetadataAudio);
}

QString VMRInfoController::size() const
{
    // With an item but no stored size the value is 0, shown as "0.00 b" and not as an empty text.
    return media_ ? describeValueInBytes(media_->movieMetadata().value(kMediaMetadataSize).toDouble()) : QString();
}

QString VMRInfoController::where() const
{
    return metadataText(kMediaMetadataPath);
}

QString VMRInfoController::created() const
{
    return metadataText(kMediaMetadataCreation);
}

QString VMRInfoController::modified() const
{
    return metadataText(kMediaMetadataModified);
}

QString VMRInfoController::publishDate() const
{
    return media_ ? media_->formattedUploadDate() : QString();
}

QString VMRInfoController::frameRate() const
{
    return media_ ? stringWithFormat("%2.2f", media_->movieMetadata().value(kMediaMetadataFrameRate).toDouble()) : QString();
}

QString VMRInfoController::describeValueInBytes(double bytes)
{
    double value = bytes;
    QString unit = QStringLiteral("b");
    // The comparisons are strict, so exactly 1024 stays in bytes. 1572864 is divided to 1536 and
    // again to 1.5, giving "1.50 Mb". Gb is the last step, so larger values just grow in number.
    if (value > 1024.0) {
        value /= 1024.0;
        unit = QStringLiteral("Kb");
        if (value > 1024.0) {
            value /= 1024.0;
            unit = QStringLiteral("Mb");
            if (value > 1024.0) {
                value /= 1024.0;
                unit = QStringLiteral("Gb");
            }
        }
    }
    return stringWithFormat("%2.2f %@", value, unit);
}
