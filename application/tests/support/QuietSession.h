#pragma once
// A main window session that does nothing and stops at once, for tests that look at something
// else; a test overrides what it watches.

#include "MainWindowSession.h"

class QuietSession : public MainWindowSession {
public:
    void schedulePipelineRebuildInFuture() override {}
    void cancelPipelineRebuild() override {}
    void doingShutdown() override {}
    void stopAsync(std::function<void(Recording*)> success, std::function<void(const VMRError&)>) override { success(nullptr); }
    bool paused() const override { return false; }
    void pause() override {}
    float idealPreviewRate() const override { return 25; }
    void setDesiredCaptureRate(double) override {}
    void setObserversEnabled(bool) override {}
    void setupCamera() override {}
    void restartAudioRecorder() override {}
    void synchronizeWatermarkCompositorsWithPreset() override {}
    void forceCaptureAreaRecalculation() override {}
    void preventSleepChanged() override {}
};
