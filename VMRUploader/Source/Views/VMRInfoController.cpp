#include "VMRInfoController.h"

#include "Format.h"
#include "VMRMedia.h"
#include "VMROperationBase.h"

#include <QLocale>
#include <QSizeF>

void VMRInfoController::updateSelection(const QList<std::shared_ptr<VMRMedia>>& selection)
{
    page_ = selection.size() == 1 ? OneItem : (selection.isEmpty() ? NoItem : SeveralItems);
    media_ = selection.size() == 1 ? selection.first() : nullptr;
}

QString VMRInfoController::metadataText(const QString& key) const
{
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
    QSizeF size = v.toSizeF();
    if (!size.isValid()) {
        // The worker gives "w x h" text.
        const QStringList parts = v.toString().split(QLatin1Char('x'));
        if (parts.size() == 2)
            size = QSizeF(parts[0].trimmed().toDouble(), parts[1].trimmed().toDouble());
    }
    return stringWithFormat("%ld x %ld", long(size.width()), long(size.height()));
}

QString VMRInfoController::audioInfo() const
{
    return metadataText(kMediaMetadataAudio);
}

QString VMRInfoController::size() const
{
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
