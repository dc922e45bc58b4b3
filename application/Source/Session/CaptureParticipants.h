#pragma once
// What a capture session asks of the objects around it: the source of the current preset (the
// main window controller) and the view delegate that sees the pipeline's frames and places the
// window overlay. Neither is owned by the session; both must outlive it.
//
// Threads: main thread, unless a method says otherwise.

#include "CapturePipelineDelegate.h"
#include "WIndowOverlayCompositor.h"

#include <QSizeF>

#include <memory>

class Capture;
class MediaCheckpointOperations;
class Preset;
struct TapEvent;

class CapturePresetSource {
public:
    virtual ~CapturePresetSource() = default;
    // The preset the session records with; asked at every use, never stored. Any thread.
    virtual Preset* currentPreset() = 0;
    // Whether the main window shows the live preview (a hidden one captures at 1 fps).
    virtual bool showPreview() { return true; }
    // Whether a hidden preview is slowed so (the graphics benchmark lifts it while it measures).
    virtual bool limitPreviewRate() const { return true; }
    // The first participant of a recording's checkpoints: its preroll ends the countdown. None:
    // the session's media start at once.
    virtual std::shared_ptr<MediaCheckpointOperations> checkpointParticipant() { return nullptr; }
};

class CaptureViewDelegate : public CapturePipelineDelegate, public WindowOverlayDelegate {
public:
    // The output size of a preview for the preset's size.
    virtual QSizeF limitPreviewOutputSize(const QSizeF& size) { return size; }
    // A build made a new pipeline and started it.
    virtual void captureSystemRestarted(Capture* session) { (void)session; }
    // Keys the caption must not show (the application's own hot keys).
    virtual bool shouldIgnoreEvent(const TapEvent* event)
    {
        (void)event;
        return false;
    }
    QRectF getPreviewLocationInScreenCoords() override { return QRectF(); }
};
