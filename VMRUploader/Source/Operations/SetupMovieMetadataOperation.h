#pragma once
// Reads a media item's movie metadata (duration, size, codec, poster) through the QuickTime worker
// and stores it on the item, with the poster reduced to at most 256 points on its longer side.

#include "MediaServerOperation.h"

#include <QImage>
#include <QVariantMap>

class SetupMovieMetadataOperation : public MediaServerOperation {
public:
    static constexpr int kPosterSide = 256;
    // Not a network operation.
    static std::shared_ptr<SetupMovieMetadataOperation> operationOn(std::shared_ptr<VMRMedia> media,
                                                                    std::shared_ptr<VMROperationFeedback> owner);
    QString className() const override { return QStringLiteral("SetupMovieMetadataOperation"); }
    int operationState() const override;
    void vmrMediaOperation() override;

    static QImage downScaleAndSetIcon(const QImage& image);
    // The poster (PNG data) under kMediaMetadataPoster replaced by its reduced form.
    static void replaceImageIn(QVariantMap& metadata);
};
