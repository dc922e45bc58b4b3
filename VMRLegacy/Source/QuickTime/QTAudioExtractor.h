#pragma once
// Serves the mixed-down sound of a movie to a consumer that asks for frames by time, such as a
// render callback. A serial background queue keeps a ring buffer filled ahead of the consumer,
// 8192 frames at a time, from the movie's audio extraction session; the consumer's call only
// copies out of the ring. A request outside what is buffered re-anchors the extractor; seeks and
// changes of the output format or channel layout may come while it runs.
//
// Threads: extract() on the consumer's thread (often real-time) never waits for a lock: when the
// extractor lock is taken (a chunk being stored, a seek, a drain or a format change in progress)
// it answers 0 frames. The extractor lock is held only for bookkeeping and the copy into the
// ring, never while a chunk is extracted from the movie or while the queue's thread idles
// between chunks; the session has a lock of its own that the consumer never takes. Seeks,
// format changes and the other calls come from any one other thread; they wait for the chunk
// being extracted. Lock order: session lock, then extractor lock.
//
// Ownership: the extractor keeps the movie alive; it owns its session, ring buffer, buffers and
// queue. The destructor stops the queue (a running chunk finishes first).

#include "AudioStreamBasicDescription.h"
#include "AudioTypes.h"
#include "VMRRingBuffer.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class MovieAudioExtraction;
class MovieDocument;
class OperationQueue;

class QTAudioExtractor {
public:
    static std::shared_ptr<QTAudioExtractor> extractorWithMovie(std::shared_ptr<MovieDocument> movie);
    // initWithMovie: a null movie raises "QTAudioExtractor". The session begins with the first
    // operation that needs it.
    explicit QTAudioExtractor(std::shared_ptr<MovieDocument> movie);
    QTAudioExtractor() = delete; // an extractor always has a movie
    ~QTAudioExtractor();
    QTAudioExtractor(const QTAudioExtractor&) = delete;
    QTAudioExtractor& operator=(const QTAudioExtractor&) = delete;

    // Frees the formats, buffers and session; the next use begins a new session.
    void cleanUp();

    // --- Session
    void begin();
    void checkBegun();
    bool isExtractorReady() const;
    void end();

    // --- Format
    // The cached output format, read from the session on first use.
    const AudioStreamBasicDescription* streamDescription();
    // Applied on the queue before any waiting chunk; returns once applied (or raises what the
    // session refused). The buffers follow the new format.
    void setStreamDescription(const AudioStreamBasicDescription* description);
    const AudioChannelLayout* channelLayout();
    uint32_t channelLayoutSize();
    void setChannelLayout(const AudioChannelLayout* layout, uint32_t layoutSize);
    void resetStreamDescription();
    void resetChannelLayout();

    // --- Time
    long movieTimeScale() const;
    double timeInSeconds();
    double timeRemaining();
    void setTimeInSeconds(double seconds);

    // --- Reading
    // The consumer's call: up to `frames` frames for the time into the caller's list; answers
    // the frames delivered (0 while anchoring, when nothing is buffered yet, or when the lock is
    // busy). Buffers' byte sizes become what was delivered.
    uint32_t extract(uint32_t frames, double seconds, AudioBufferList* list);
    // Fills the list straight from the session (the background chunks use it); bit 0 of *flags
    // is set when the session reached its end.
    uint32_t extractFromMovie(uint32_t frames, AudioBufferList* list, uint32_t* flags);

    // --- Buffer state
    long numberOfFramesInRingBuffer();
    static constexpr uint32_t maximumNumberOfFrames() { return kMaximumNumberOfFrames; }
    bool bufferTimeInSecondsValuesAreValid();
    double maximumBufferTimeInSeconds();
    double minimumBufferTimeInSeconds();
    double maximumRequestedBufferTimeInSeconds();
    bool timeValueOffEndOfBuffer(double sampleTime);
    bool timeValueBeforeBeginningOfBuffer(double sampleTime);
    // Extraction chunks queued and not yet started.
    int queuedChunkCount() const { return waitingChunks_.load(); }

    // --- Accessors
    std::shared_ptr<MovieDocument> movie() const;
    void setMovie(std::shared_ptr<MovieDocument> movie);
    std::shared_ptr<std::recursive_mutex> extractorLock() const;
    void setExtractorLock(std::shared_ptr<std::recursive_mutex> lock);
    bool complete() const { return complete_; }
    int64_t lastStoreTime() const { return lastStoreTime_; }
    int64_t lastFetchTime() const { return lastFetchTime_; }
    double lastStoreTimeInSeconds() const { return lastStoreTimeInSeconds_; }
    uint32_t maximumMumberOfFramesInRingBuffer() const { return maximumMumberOfFramesInRingBuffer_; }
    uint32_t framesRequiredToCompletePriming() const { return framesRequiredToCompletePriming_; }
    void setFramesRequiredToCompletePriming(uint32_t frames) { framesRequiredToCompletePriming_ = frames; }

    // --- Internal steps (callable)
    void setupAudioBuffers();
    void freeAudioBuffers();
    void freeAudioBufferList();
    void drain();
    void resetFetchAndStoreTimes(const QString& reason);
    void resetExtractionAudioBufferLength();
    void queueMoreDataIfNeeded();
    // One chunk for the seek with the identifier, under the current drain.
    void extractAndBuffer(uint32_t identifier);
    void _setStreamDescsription(const QByteArray& description);
    void _setChannelLayout(const QByteArray& layout);

    static constexpr uint32_t kMaximumNumberOfFrames = 262144; // target fill and request window
    static constexpr uint32_t kChunkFrames = 8192;
    static constexpr int kMaximumQueuedChunks = 32;

private:
    // Waits for and sets one of a few conditions (0 idle, 2 format applied, 3 layout applied).
    class ConditionLock {
    public:
        void lockWhenCondition(int condition);
        void unlockWithCondition(int condition);

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        int condition_ = 0;
        bool locked_ = false;
    };
    class ChunkOperation;

    // One chunk for the seek (identifier) and the drain count it was queued under; a chunk queued
    // before a later seek or drain stores nothing.
    void extractAndBuffer(uint32_t identifier, uint64_t drains);
    void queueFormatStep(std::function<void()> step, int condition);
    void updateSessionTime();
    void checkSession() const;

    mutable std::mutex propertyMutex_; // movie_ and extractorLock_
    std::shared_ptr<MovieDocument> movie_;
    std::shared_ptr<std::recursive_mutex> extractorLock_;
    std::recursive_mutex sessionLock_; // the session and extractionBuffer_ while they are used

    bool begunAttempted_ = false;
    bool begun_ = false;
    std::atomic<bool> checkExtractionState_{true};
    bool checkBegunState_ = true;
    std::atomic<bool> complete_{false};
    bool extractionIsPriming_ = false;
    std::atomic<bool> extractionCompleted_{false};
    std::atomic<bool> currentTimeWithinRange_{true};
    uint32_t framesRequiredToCompletePriming_ = kChunkFrames;
    std::atomic<uint32_t> lastSetTimeIdentifier_{0};
    uint64_t drainCount_ = 0; // a chunk queued before a drain is dropped
    AudioBufferList* extractionBuffer_ = nullptr;
    std::atomic<bool> extractionBufferIsValid_{false};
    bool lastFetchTimeSet_ = false;
    std::atomic<int64_t> firstFetchTime_{0};
    std::atomic<int64_t> lastStoreTime_{0};
    std::atomic<int64_t> lastFetchTime_{0};
    uint32_t ablBufferSize_ = 0;
    double durationOfMedia_ = 0;
    std::atomic<double> lastStoreTimeInSeconds_{0};
    double lastRequestedTimeInSeconds_ = 0;
    std::atomic<double> sessionTimeInSeconds_{0}; // the session's time for the consumer's lines
    uint32_t maximumMumberOfFramesInRingBuffer_ = 270336;
    std::unique_ptr<VMRRingBuffer> ringBuffer_;
    std::unique_ptr<MovieAudioExtraction> extractionSession_;
    std::unique_ptr<AudioStreamBasicDescription> asbd_;
    QByteArray layout_;
    std::atomic<int> waitingChunks_{0};
    ConditionLock conditionLock_;
    std::mutex stepFailureMutex_;
    std::exception_ptr stepFailure_; // what a queued format step raised, for its caller
    std::unique_ptr<OperationQueue> extractionQueue_;
};
