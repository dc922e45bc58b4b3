#include "PipelineStages.h"

#include "DisplaysProvider.h"

QList<QRectF> PipelineStageFactory::connectedDisplayFrames()
{
    QList<QRectF> frames;
    if (DisplaysProvider* provider = DisplaysProvider::defaultProvider())
        for (const QVariantMap& m : provider->metadataForAllConnectedDisplays())
            frames.append(DisplaysProvider::displayRectForDisplayMetadata(m));
    return frames;
}

bool PipelineStageFactory::displaysCaptured()
{
    DisplaysProvider* provider = DisplaysProvider::defaultProvider();
    // Asked between a frame time and the screen read: the capture thread brings the answer up
    // to date after each frame (ScreenGrabber), not here.
    return provider && provider->capturedAsLastSeen();
}
