#pragma once
// Writes one audio source into one new audio track of the recording movie. The output device's
// I/O thread queues the pipe's buffers (linear PCM, float, one buffer per channel) into a ring
// keyed by sample time; the writer's own converter thread fetches them, converts them to the
// recording format (linear PCM through libswresample, AAC through libavcodec) and appends the
// packets to the track's medium, with the sound sample description of the recording format.
// It takes part in the media checkpoints and the preroll, leaves out the sound queued while paused
// (no silence is filled in) and can be rebuilt for a new input format.
//
// Errors after creation (a failed append, audio lost because the converter fell more than the
// ring's length behind) are logged and reported once each to the delegate, on the converter
// thread, so that the recording can be ended by its owner; the first failed append also asks
// for a checkpoint at once, so that the header indexes what was written before it. Audio lost
// that way is silence of its length in the track, so that what follows keeps its time.
//
// Threads: queueDataForCompression on the I/O thread (one short lock, no allocation); the
// converter thread ("Audio converter") is joined by stop-and-destroy; everything else on the
// owner's thread; checkpoint requests from the checkpointer's threads.

#include "ASBDAndCookie.h"
#include "AudioDevice.h"
#include "AudioStreamFormat.h"
#include "MediaCheckpointer.h"
#include "Threads.h"
#include "VMRException.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class AudioConverter;
class AudioEncoder;
class CAQTRecorder;
class Media;
class Track;
class VMRMovie;
class VMRRingBuffer;
struct EncodedAudioPacket;

// The name of the delegate's error when sound was lost (and is silence in the track); other
// errors are failed appends.
inline const QString kSoundLost = QStringLiteral("AudioLost");

class CAQTRecorderDelegate {
public:
    virtual ~CAQTRecorderDelegate() = default;
    // Converter thread: the track lost audio or could not be written.
    virtual void audioTrackWriterFailed(CAQTRecorder* writer, const VMRException& error) = 0;
};

class CAQTRecorder : public MediaCheckpointOperations {
public:
    static constexpr uint32_t kConverterFrames = 16384;

    // Creates the track, the converter and starts the converter thread. Raises "CAQT" ("We
    // accept only PCM data", "Cannot setup audio conversion from %@ to %@, %ld/0x%x"), "QTCA"
    // (sound description) or the movie's errors.
    CAQTRecorder(VMRMovie* movie, const AudioStreamBasicDescription& inputFormat, ASBDAndCookie::Ptr outputFormat,
                 AudioDevice::Ptr source, AudioDevice::Ptr destination, CAQTRecorderDelegate* delegate = nullptr);
    ~CAQTRecorder() override; // stops, drains and joins the converter thread
    CAQTRecorder(const CAQTRecorder&) = delete;
    CAQTRecorder& operator=(const CAQTRecorder&) = delete;

    // I/O thread. Dropped unless running.
    void queueDataForCompression(const AudioTimeStamp* timeStamp, uint32_t frames, const AudioBufferList* data);
    // Queueing ends; the converter thread converts what is queued and ends.
    void stop();
    // Waits at most 5 s for the converter thread to end; false (logged) when it has not, in
    // which case the writer must be kept (its destructor joins the thread).
    bool waitForStop();
    // Parks the converter thread and rebuilds converter and ring for a new input format. Raises
    // "Audio" when the thread does not park within 2 s.
    void resetUsingNewInputFormat(const AudioStreamBasicDescription& inputFormat);
    // Final: also ends the media edits.
    void checkpoint(bool final);

    int32_t trackID() const { return trackID_; }
    bool paused() const { return paused_; }
    // A pause leaves out of the track the sound queued from its start on: `frames` after what
    // is queued now when given (the sound heard before the pause that is still on its way),
    // else from now. Its end, at resume, is `frames` after its start when given (so that the
    // sound loses exactly what the picture lost), else what was queued meanwhile. What the
    // converter still has queued from before the pause is written.
    void setPaused(bool paused, int64_t frames = -1);
    // The sample time (of the queued buffers) of the track's first frame; -1 before one is written.
    int64_t trackStartSampleTime() const { return trackStart_.load(); }
    // The sample time just past the last frame queued; -1 before one is.
    int64_t queuedEndSampleTime();
    bool isRunning() const { return running_; }
    bool converterThreadRunning() const { return converterThreadRunning_; }
    // Frames queued and not yet converted.
    uint32_t queueSize();
    uint32_t maxQueueSize() const { return totalFrames_; }
    uint32_t numberOfBuffers() const;
    uint64_t numberOfAudioPacketsWritten() const { return numberOfAudioPacketsWritten_; }
    // Audio lost because the ring was full: frames and occurrences (the track has silence there).
    int64_t overrunFrames() const { return overrunFrames_; }
    int64_t overruns() const { return overruns_; }
    VMRMovie* destinationMovie() const { return destination_; }
    void reset() { startOfNextSamplesToConsumeTime_ = -1; }

    // MediaCheckpointOperations
    void acceptCheckpointer(MediaCheckpointer* checkpointer) override { checkpointer_ = checkpointer; }
    void releaseCheckpointer() override { checkpointer_ = nullptr; }
    int checkpointStarting() override { return 1; }
    void checkpointYourMediaPlease() override { performCheckpointNextWrite_ = true; }
    void checkpointEnded() override {}
    void prerollRequired() override;
    bool prerollingCompleted(MediaCheckpointer*) override { return numberOfAudioPacketsWritten_ != 0; }
    void prerollCompleted() override;
    QString description() const override;
    void dump();

private:
    void createAudioConverterUsingInputFormat(const AudioStreamBasicDescription& inputFormat);
    void cleanupAudioConverter();
    void convertAudio();
    // Fetches queued frames into the converter's input list; frames fetched, 0 when nothing is
    // queued, -1 after a failed fetch. *drained: nothing is queued and queueing has ended.
    long fetchQueued(bool* drained);
    void convertFrames(uint32_t frames);
    void finishConversion();
    void writePCM(const void* data, int64_t bytes, int64_t frames);
    void writePacket(const EncodedAudioPacket& packet);
    // False when nothing was appended (not yet writing, paused, or failed).
    bool appendSamples(const void* data, int64_t bytes, int64_t durationPerSample, int64_t samples);
    void reportFailure(const VMRException& error);
    void reportOverruns();

    std::atomic<VMRMovie*> destination_{nullptr};
    Track* track_ = nullptr;
    Media* media_ = nullptr;
    int64_t mediaStart_ = 0;
    int64_t leadIn_ = 0; // media frames of encoder priming at the medium's start, never shown
    int descriptionIndex_ = 0;
    int32_t trackID_ = -1;
    std::atomic<bool> running_{false};
    std::atomic<bool> converterThreadRunning_{false};
    std::atomic<bool> resetting_{false};
    std::atomic<bool> converterIsIdling_{false};
    std::atomic<bool> paused_{false};
    std::recursive_mutex converterThreadRunningLock_; // the ring
    std::recursive_mutex monitor_;                    // writing and checkpoints
    AudioStreamBasicDescription inASBD_, outASBD_;
    AudioDevice::Ptr sourceDevice_, destDevice_;
    ASBDAndCookie::Ptr outputASBDAndCookie_;
    uint32_t totalFrames_ = 0;
    std::unique_ptr<VMRRingBuffer> queuedAudioCircularBuffer_;
    AudioBufferList* audioConverterBufferList_ = nullptr;
    std::unique_ptr<AudioConverter> pcmConverter_;
    std::unique_ptr<AudioEncoder> encoder_;
    QByteArray outputBuffer_;
    uint32_t outputBytesPerFrame_ = 0;
    int64_t startOfNextSamplesToConsumeTime_ = -1;
    int64_t storedEnd_ = -1; // end of the last store (-1 before one), under converterThreadRunningLock_
    int64_t writeFrom_ = 0; // the first sample time written after the last preroll
    std::atomic<int64_t> trackStart_{-1};
    // Stretches of queued sample times left out by pauses, oldest first; an open one (length
    // -1) runs on to the resume, one begun before anything was queued begins at the first
    // store. Under converterThreadRunningLock_.
    struct Cut {
        static constexpr int64_t kAtFirstStore = INT64_MIN;
        int64_t from = kAtFirstStore, length = -1;
        int64_t to() const { return length < 0 ? -1 : from + length; }
    };
    std::deque<Cut> cuts_;
    std::atomic<bool> performCheckpointNextWrite_{false};
    bool haveWrittenSamples_ = false;
    std::atomic<bool> okToWriteMediaSamples_{true};
    std::atomic<uint64_t> numberOfAudioPacketsWritten_{0};
    std::atomic<MediaCheckpointer*> checkpointer_{nullptr};
    CAQTRecorderDelegate* delegate_ = nullptr;
    bool writeFailureReported_ = false;
    std::atomic<int64_t> overrunFrames_{0}, overruns_{0};
    int64_t overrunsReported_ = 0;
    int64_t lostFrames_ = 0, lostFramesReported_ = 0; // made silence in the track (converter thread)
    bool fillingSilence_ = false;
    NamedThread thread_;
};
