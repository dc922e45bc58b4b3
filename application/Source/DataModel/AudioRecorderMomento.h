#pragma once
// The text key of an audio set-up (microphone, computer-audio switch, recording format with its
// channel layout). The capture session keeps its audio recorder while the key of the recorder it
// made equals the key of the current preset. Any thread; building a key only reads.

#include "AudioDevice.h"

#include <QString>
#include <QVariantMap>

class ASBDAndCookie;
class Preset;

// What the key and the stored per-microphone state need of an audio recorder.
class AudioRecorderMomentoSource {
public:
    virtual ~AudioRecorderMomentoSource() = default;
    virtual AudioDevice::Ptr fromDevice() const = 0;
    virtual ASBDAndCookie* recordingFormat() const = 0;
    virtual bool captureSystemAudio() const = 0;
    // The recorder's per-device state ({"mic": ..., "system": ...}); empty for none.
    virtual QVariantMap momentoDictionary() const = 0;
};

class AudioRecorderMomento {
public:
    AudioRecorderMomento() = delete;

    static QString momentoForDevice(const AudioDevice* device, bool captureSystemAudio, ASBDAndCookie* format);
    static QString momentoFor(Preset& preset);
    static QString momentoForRecorder(const AudioRecorderMomentoSource& recorder);
};
