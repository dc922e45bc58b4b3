#pragma once
// An audio recorder as its key and its stored per-microphone state see it (the capture session
// compares keys; the microphone pane saves the state into the preset). Holds no reference
// beyond the call it is made for.

#include "ASBDAndCookie.h"
#include "AudioRecorderMomento.h"
#include "VMRAudioRecorder.h"

class VMRAudioRecorderState : public AudioRecorderMomentoSource {
public:
    explicit VMRAudioRecorderState(const VMRAudioRecorder& recorder) : recorder_(recorder) {}
    AudioDevice::Ptr fromDevice() const override { return recorder_.fromDevice(); }
    ASBDAndCookie* recordingFormat() const override { return recorder_.recordingFormat().get(); }
    bool captureSystemAudio() const override { return recorder_.captureSystemAudio(); }
    QVariantMap momentoDictionary() const override { return recorder_.momentoDictionary(); }

private:
    const VMRAudioRecorder& recorder_;
};
