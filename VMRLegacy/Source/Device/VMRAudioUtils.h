#pragma once
// Base of the audio engine's unit, graph and pipe wrappers: the status check that turns a failed
// audio call into a "VMRAudio" exception, audio buffer lists, and ring-buffer sizing.
// Thread-safe (no state).

#include "AudioStreamBasicDescription.h"
#include "AudioTypes.h"
#include "Format.h"

#include <cmath>
#include <cstdint>

class VMRAudioUtils {
public:
    virtual ~VMRAudioUtils() = default;

    // Another client holds the device exclusively.
    static constexpr int32_t kExclusiveAccessStatus = int32_t(0xE00002C5);

    // Nothing for status 0; otherwise raises "VMRAudio" with "<text>, 0x<hex>/<decimal>". The
    // caller's format is filled once with its arguments (a "%" inside an argument stays text).
    template <typename... Args>
    void checkError(int32_t status, const QString& format, const Args&... args) const
    {
        if (status == 0)
            return;
        raiseStatus(status, stringWithFormat(formatForStatus(status, format), args...));
    }
    template <typename... Args>
    void checkError(int32_t status, const char* format, const Args&... args) const
    {
        checkError(status, QString::fromUtf8(format), args...);
    }

    // A zero-filled list for frames of the format: one buffer per channel when non-interleaved,
    // else one buffer of frames x bytes per frame. Free it with deallocateAudioBuffer. A null
    // format raises "VMRAudio".
    static AudioBufferList* allocateAudioBuffer(const AudioStreamBasicDescription* format, uint32_t frames);
    static void deallocateAudioBuffer(AudioBufferList* list);

    // Frames a ring buffer between two devices needs: at least `seconds` of input, and at least
    // both devices' largest I/O buffers (+10 %, the destination's in input frames), plus 16 frames
    // of slack when the rates differ.
    static uint32_t bufferFrames(uint32_t sourceMaxBufferFrames, uint32_t destinationMaxBufferFrames,
                                 const AudioStreamBasicDescription& inFormat,
                                 const AudioStreamBasicDescription& outFormat, double seconds);
    // The same for two audio devices (anything with deviceMaxVariableBufferSizeInFrames()).
    template <typename AudioDeviceT>
    static uint32_t bufferFramesForSource(AudioDeviceT& source, AudioDeviceT& destination,
                                          const AudioStreamBasicDescription& inFormat,
                                          const AudioStreamBasicDescription& outFormat, double seconds)
    {
        return bufferFrames(uint32_t(source.deviceMaxVariableBufferSizeInFrames()),
                            uint32_t(destination.deviceMaxVariableBufferSizeInFrames()), inFormat, outFormat,
                            seconds);
    }

private:
    static QString formatForStatus(int32_t status, const QString& format);
    [[noreturn]] static void raiseStatus(int32_t status, const QString& text);
};
