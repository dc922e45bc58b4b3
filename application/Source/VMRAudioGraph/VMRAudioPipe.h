#pragma once
// Carries the sound of one input device to one output device and hands every buffer, mapped to
// the recording's channel layout, to its delegate. An input unit outside any graph reads the
// input device; a pump bridges the two device clocks; the playback graph is varispeed ->
// recording mixer -> channel-converter mixer -> output unit. The varispeed absorbs the drift
// between the clocks (a spring-damped loop keeps the pump's queue near its target), the
// recording mixer makes the recorded audio, the channel converter maps it onto the output device
// and is the monitoring volume. The output device's I/O cycle drives both monitoring and
// recording.
//
// Threads: start, stop and the settings on the owner's thread; the render notifications, the
// drift correction and the delegate call on the output device's I/O thread. The stop requests
// are atomic; nothing on the I/O path allocates.

#include "AudioDevice.h"
#include "AudioStreamFormat.h"
#include "AudioUnitTypes.h"
#include "MovingAverage.h"
#include "Spring.h"
#include "VMRAudioUtils.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class VMRAUGraph;
class VMRAUHal;
class VMRAUVarispeed;
class VMRAudioPipe;
class VMRAudioPump;
class VMRMatrixMixer;

class VMRAudioPipeDelegate {
public:
    virtual ~VMRAudioPipeDelegate() = default;
    // Output device's I/O thread, after each render of the recording mixer; audio in the
    // recording mixer's output format. Must not block or allocate.
    virtual void audioPiped(VMRAudioPipe* pipe, const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                            AudioBufferList* data) = 0;
};

class VMRAudioPipe : public VMRAudioUtils {
public:
    // Raises "VMRAudio", "Cannot record - no recordingFormat set" / "... no recordingLayout set".
    VMRAudioPipe(AudioDevice::Ptr fromDevice, AudioDevice::Ptr toDevice, const AudioStreamBasicDescription* recordingFormat,
                 const AudioChannelLayout* recordingLayout);
    ~VMRAudioPipe() override;

    void start();
    // Harmless on a pipe never started or already stopped.
    void stop();

    void setDelegate(VMRAudioPipeDelegate* delegate) { delegate_ = delegate; }
    // Both devices' blocks in frames, before start (0: the devices' own).
    void setDeviceBlockFrames(uint32_t frames) { deviceBlockFrames_ = frames; }
    VMRAudioPipeDelegate* delegate() const { return delegate_; }

    void setMonitor(bool monitor);
    bool monitor() const;
    void setVarispeedRate(double rate);
    double varispeedRate() const;
    void setAutoAdjustRates(bool adjust) { autoAdjustRates_ = adjust; }
    bool autoAdjustRates() const { return autoAdjustRates_; }
    void updatePreviewMixdown();
    int32_t averagePumpQueueLength() const;
    // The rate at which audio reaches the delegate (the output device's nominal rate at start).
    double sampleRate() const;
    // The rate of the input device's audio as it is captured; 0 before start.
    double inputDeviceSampleRate() const { return inputDeviceSampleRate_; }
    // What the recording mixer delivers (the delegate's format); all zero before start.
    AudioStreamBasicDescription recordingMixerOutputFormat() const;

    // One drift-correction step (output device's I/O thread).
    void adjustVarispeedIfRequired(const AudioTimeStamp* timeStamp);
    // Fills a queue that fell short of its target while the output started (I/O thread).
    void settleQueue(VMRAudioPump* pump);
    // From now on the queue is left to the drift correction alone: what the pipe delivers is
    // being recorded at its place (any thread).
    void endSettling();
    // The rate for a spring result: the result as a single-precision value, held within
    // +-0.05 % of 1.
    static double clampedRate(float springResult);
    // The spring's target for a queue average.
    static float targetRate(double average, int32_t targetBufferSize);

    AudioStatus inputRenderNotification(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, uint32_t bus,
                                        uint32_t frames, AudioBufferList* data);
    AudioStatus outputRenderNotification(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, uint32_t bus,
                                         uint32_t frames, AudioBufferList* data);
    static AudioStatus InputDeviceRenderCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                                 uint32_t bus, uint32_t frames, AudioBufferList* data);
    static AudioStatus OutputDeviceRenderCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                                  uint32_t bus, uint32_t frames, AudioBufferList* data);

    AudioDevice::Ptr fromDevice() const { return fromDevice_; }
    AudioDevice::Ptr toDevice() const { return toDevice_; }
    VMRAudioPump* audioPump() const { return audioPump_.get(); }
    // The block the input device's stream was granted, in frames (0 before start).
    uint32_t inputBlockFrames() const;
    // How long after it was heard a sound reaches the recording, in frames of the input's rate:
    // the pump's latency and what the input and output streams hold (0 before the pipe runs).
    uint32_t deliveryLatencyFrames() const;
    // How far the input's sample times lead the sample times of the sound handed to the
    // delegate, as of the latest render (the drift correction moves it by a fraction of a frame a
    // second); none before the renders carry sound.
    std::optional<int64_t> inputLead() const;
    // The input's sample time of the sound handed to the delegate at this delivered sample time,
    // from the latest render: counted back from there at the input's rate, which need not be the
    // delivered one (a track's end, fixed at a retake's mark, is read seconds later).
    std::optional<int64_t> inputSampleTimeOf(int64_t deliveredSampleTime) const;
    // The input stream's clock, read now: when the input device heard the frame at a sample time.
    struct InputClockReading {
        bool valid = false;
        double inputSampleTime = 0; // being captured at hostTime
        uint64_t hostTime = 0;
        double inputRate = 0;
        // Host ticks; 0 when the reading is not valid.
        uint64_t hostTimeHeard(int64_t inputSampleTime) const;
    };
    // Not valid when the input stream's clock cannot be read.
    InputClockReading readInputClock() const;
    // In all, how long the sound server of either stream did not answer while the pipe ran (its
    // streams bridged each stretch with silence on the host clock), the current one included.
    double unansweredSeconds() const;
    VMRAUVarispeed* varispeed() const { return varispeed_.get(); }
    VMRMatrixMixer* recordingMixer() const { return recordingMixer_.get(); }
    VMRMatrixMixer* channelConverterMixer() const { return channelConverterMixer_.get(); }
    const MovingAverage* averageRate() const { return averageRate_.get(); }
    QString vRateIn() const { return vRateIn_; }
    QString vRateOut() const { return vRateOut_; }
    QString queueLengthName() const { return queueLengthName_; }
    QString description() const;
    void dump();

private:
    void buildUnits();
    void startAudio();

    AudioDevice::Ptr fromDevice_, toDevice_;
    AudioStreamBasicDescription recordingFormat_;
    QByteArray recordingLayout_;
    std::atomic<bool> stoppingAudioOutputPipe_{false}, audioOutputPipeIsStopped_{false};
    std::atomic<bool> stoppingAudioInputPipe_{false}, audioInputPipeIsStopped_{false};
    double inputDeviceSampleRate_ = 0;
    std::shared_ptr<VMRAUHal> inputHAL_;
    std::shared_ptr<VMRAUVarispeed> varispeed_;
    std::shared_ptr<VMRMatrixMixer> channelConverterMixer_, recordingMixer_;
    std::shared_ptr<VMRAUHal> outputHAL_;
    uint32_t deviceBlockFrames_ = 0;
    std::shared_ptr<VMRAUGraph> playbackGraph_;
    std::unique_ptr<VMRAudioPump> audioPump_;
    std::atomic<VMRAudioPipeDelegate*> delegate_{nullptr};
    std::atomic<bool> autoAdjustRates_{true};
    Spring varispeedSpring_;
    std::unique_ptr<MovingAverage> averageRate_;
    // Renders since the pump began to read by time, and how many windows of the average have
    // been judged since (the output's I/O thread).
    int settlingRenders_ = 0;
    int settlingWindows_ = 0;
    std::atomic<bool> settlingOver_{false};
    double deliveredSampleRate_ = 0;
    // Input sample time minus delivered sample time, set after each render (I/O thread).
    std::atomic<int64_t> inputLead_{kNoInputLead};
    std::atomic<int64_t> leadDeliveredAt_{0}; // the delivered sample time inputLead_ was taken at
    static constexpr int64_t kNoInputLead = INT64_MIN;
    QString vRateIn_, vRateOut_, queueLengthName_;
};
