/*
 * Reads a movie's decoded audio ahead of a consumer. The consumer's extract call copies frames
 * from a ring buffer and queues chunk operations when there is room; these run one at a time on a
 * queue, pull frames from the extraction session and store them at the end of the ring. Two locks
 * divide the state: the session lock covers the session and the extraction buffer, the extractor
 * lock covers the ring, its times and the cached format. Code that needs both takes the session
 * lock first. Seeks and format changes drain the ring, and chunks queued before that recognise
 * themselves as stale.
 */
#include "QTAudioExtractor.h"

#include "Log.h"
#include "MovieAudioExtraction.h"
#include "MovieDocument.h"
#include "NSRunLoop+Additions.h"
#include "OperationQueue.h"
#include "VMRAudioUtils.h"
#include "VMRException.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const QString kName = QStringLiteral("QTAudioExtractor");

// How long the queue's thread idles after each chunk, leaving the processor to the consumer.
constexpr double kChunkPause = 1.0 / 240.0;
// Load state from which a movie can be played (QuickTime's "playable").
constexpr long kMovieLoadStatePlayable = 2000;
// Bit that extractFromMovie sets in its flags when the session reports its end; extractAndBuffer
// tests it to stop further queueing.
constexpr uint32_t kExtractionCompleteFlag = 1;

[[noreturn]] void fail(const QString& name, const QString& reason)
{
    throw VMRException(name, reason);
}

AudioStreamBasicDescription toDescription(const codec::PCMFormat& f)
{
    AudioStreamBasicDescription a;
    a.mSampleRate = f.sampleRate;
    a.mFormatID = kAudioFormatLinearPCM;
    a.mFormatFlags = f.formatFlags();
    a.mBytesPerFrame = uint32_t(f.bytesPerFrameInBuffer());
    // Linear PCM has one frame per packet, so the packet and frame sizes are equal.
    a.mBytesPerPacket = a.mBytesPerFrame;
    a.mFramesPerPacket = 1;
    a.mChannelsPerFrame = uint32_t(f.channels);
    a.mBitsPerChannel = uint32_t(f.bitsPerChannel());
    return a;
}

// paramErr for a description that is not linear PCM the session can produce.
int toFormat(const AudioStreamBasicDescription& a, codec::PCMFormat* f)
{
    // Refused before the conversion, because a description with another format ID or no channels
    // cannot describe PCM frames.
    if (a.mFormatID != kAudioFormatLinearPCM || a.mChannelsPerFrame == 0)
        return MovieErr::paramErr;
    try {
        *f = codec::PCMFormat::fromFormatFlags(a.mFormatFlags, int(a.mBitsPerChannel), a.mSampleRate,
                                               int(a.mChannelsPerFrame));
    } catch (const VMRException&) {
        // The exception becomes a status here, so the caller reports a bad description and a
        // refusal by the session in the same way.
        return MovieErr::paramErr;
    }
    // Packed layouts only: the buffers are sized from the bytes per frame.
    if (a.mBytesPerFrame && a.mBytesPerFrame != uint32_t(f->bytesPerFrameInBuffer()))
        return MovieErr::paramErr;
    return MovieErr::noErr;
}

} // namespace

// One background chunk, for the seek and the drain that were current when it was queued; counts
// itself out of the waiting chunks once, when it starts or when a drain cancels it.
class QTAudioExtractor::ChunkOperation : public Operation {
public:
    // The owner is a plain pointer: the extractor's destructor must let the queue finish before
    // the members used here are destroyed.
    ChunkOperation(QTAudioExtractor* owner, uint32_t identifier, uint64_t drains)
        : owner_(owner), identifier_(identifier), drains_(drains)
    {
    }
    void leaveQueue()
    {
        // A drain may cancel the chunk just as it starts, so both threads can arrive here. The
        // atomic exchange hands true to one of them, and the counter drops by one, not two.
        if (waiting_.exchange(false))
            --owner_->waitingChunks_;
    }

protected:
    void main() override
    {
        // Leaves the count before the extraction starts, so a running chunk no longer takes up a
        // place among the waiting ones.
        leaveQueue();
        owner_->extractAndBuffer(identifier_, drains_);
    }

private:
    QTAudioExtractor* owner_;
    uint32_t identifier_;
    uint64_t drains_;
    std::atomic<bool> waiting_{true};
};

void QTAudioExtractor::ConditionLock::lockWhenCondition(int condition)
{
    std::unique_lock lock(mutex_);
    // locked_ is a flag, not a held mutex: mutex_ is free again once this returns, so other
    // threads can come in and wait for their own condition.
    changed_.wait(lock, [&] { return !locked_ && condition_ == condition; });
    locked_ = true;
}

void QTAudioExtractor::ConditionLock::unlockWithCondition(int condition)
{
    {
        // The state changes under the mutex, so a waiter cannot test the old values and then miss
        // the notification.
        std::lock_guard lock(mutex_);
        condition_ = condition;
        locked_ = false;
    }
    // Wakes all waiters because they may want different conditions (0, 2 or 3); waking just one
    // could pick a thread that goes straight back to sleep.
    changed_.notify_all();
}

// ---- Creation -----------------------------------------------------------------------------------

std::shared_ptr<QTAudioExtractor> QTAudioExtractor::extractorWithMovie(std::shared_ptr<MovieDocument> movie)
{
    return std::make_shared<QTAudioExtractor>(std::move(movie));
}

QTAudioExtractor::QTAudioExtractor(std::shared_ptr<MovieDocument> movie)
{
    if (!movie)
        fail(kName, QStringLiteral("Cannot build extractor with nil movie"));
    extractionQueue_ = std::make_unique<OperationQueue>(kName);
    // One operation at a time keeps chunks in order in the ring and lets them share a single
    // extraction buffer.
    extractionQueue_->setMaxConcurrentOperationCount(1);
    // Must exist before the reset below, which locks it. It is recursive because methods holding
    // it call others that take it again.
    extractorLock_ = std::make_shared<std::recursive_mutex>();
    resetFetchAndStoreTimes(QStringLiteral("init"));
    movie_ = std::move(movie);
}

QTAudioExtractor::~QTAudioExtractor()
{
    // An exception leaving a destructor would end the program, so a failed clean-up is only
    // logged.
    try {
        cleanUp();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Legacy, "%s", e.what());
    }
    // From here a chunk that starts finds no lock and returns without touching the buffers, which
    // are already freed.
    setExtractorLock(nullptr);
    extractionQueue_.reset(); // waits for the running chunk, before anything it uses goes
}

void QTAudioExtractor::cleanUp()
{
    resetStreamDescription();
    resetChannelLayout();
    freeAudioBuffers();
    end();
    // end() clears these flags only when a session was open. Clearing them here as well also
    // forgets a failed begin, so the next checkBegun tries again.
    begunAttempted_ = false;
    begun_ = false;
    checkBegunState_ = true;
    checkExtractionState_ = true;
}

// ---- Session ------------------------------------------------------------------------------------

void QTAudioExtractor::begin()
{
    std::lock_guard session(sessionLock_);
    // Set before anything can fail: checkBegun then does not retry a failed begin on each call but
    // reports that the session is not begun.
    begunAttempted_ = true;
    if (extractionSession_ || begun_)
        return;
    const std::shared_ptr<MovieDocument> m = movie();
    if (!m)
        fail(kName, QStringLiteral("Could not begin extraction session, the Movie with QTMovie is nil"));
    try {
        extractionSession_ = std::make_unique<MovieAudioExtraction>(*m);
    } catch (const VMRException& e) {
        fail(kName, stringWithFormat("Could not begin extraction session, %ld", long(movieErrorCode(e))));
    }
    // Must precede timeRemaining below, which calls checkBegun; with the flag still false that
    // check would throw.
    begun_ = true;
    setupAudioBuffers();
    // The session was just opened, so what remains is taken as the full length. setTimeInSeconds
    // uses it as its upper limit.
    durationOfMedia_ = timeRemaining();
    updateSessionTime();
}

void QTAudioExtractor::checkBegun()
{
    // After one successful check later calls return here, which keeps the readers' path short;
    // cleanUp turns the check on again.
    if (!checkBegunState_)
        return;
    if (!begun_ && !begunAttempted_)
        begin();
    if (!begun_)
        fail(kName, QStringLiteral("Extraction session not begun"));
    if (!isExtractorReady())
        fail(kName, QStringLiteral("Extraction session cannot begin - movie isn't in a loaded state"));
    checkBegunState_ = false;
}

bool QTAudioExtractor::isExtractorReady() const
{
    const std::shared_ptr<MovieDocument> m = movie();
    return m && m->loadState() > kMovieLoadStatePlayable;
}

void QTAudioExtractor::end()
{
    std::lock_guard session(sessionLock_);
    if (extractionSession_ && begun_) {
        extractionSession_.reset();
        begun_ = false;
        begunAttempted_ = false;
    }
}

void QTAudioExtractor::checkSession() const
{
    if (!extractionSession_)
        fail(kName, QStringLiteral("Extraction session not begun"));
}

void QTAudioExtractor::updateSessionTime()
{
    if (!extractionSession_)
        return;
    const int64_t value = extractionSession_->currentTime();
    // Kept in a member so that extract can use the position without the session lock. A value of
    // 24000 at a time scale of 48000 gives 0.5 s.
    sessionTimeInSeconds_ = double(uint32_t(value)) / double(extractionSession_->timeScale());
}

// ---- Format -------------------------------------------------------------------------------------

const AudioStreamBasicDescription* QTAudioExtractor::streamDescription()
{
    std::lock_guard session(sessionLock_);
    std::lock_guard lock(*extractorLock());
    // Fetched from the session on first use and then cached. The pointer returned stays good only
    // until resetStreamDescription, so do not keep it across a format change.
    if (!asbd_) {
        checkSession();
        asbd_ = std::make_unique<AudioStreamBasicDescription>(toDescription(extractionSession_->streamFormat()));
    }
    return asbd_.get();
}

void QTAudioExtractor::queueFormatStep(std::function<void()> step, int condition)
{
    {
        // Drops any older failure before queueing, so that whatever is found afterwards belongs to
        // this step.
        std::lock_guard g(stepFailureMutex_);
        stepFailure_ = nullptr;
    }
    auto op = BlockOperation::create(std::move(step));
    op->setName(QStringLiteral("QTAudioExtractor format"));
    // Puts the step ahead of waiting chunks; a chunk already running still finishes first.
    op->setQueuePriority(Operation::VeryHigh);
    extractionQueue_->addOperation(op);
    // Blocks until the step unlocks with its own number, then sets the lock back to 0 so the next
    // step can enter. Calling this from the queue's own thread would wait for ever, because the
    // single slot is taken by the caller.
    conditionLock_.lockWhenCondition(condition);
    conditionLock_.unlockWithCondition(0);
    std::exception_ptr failure;
    {
        std::lock_guard g(stepFailureMutex_);
        std::swap(failure, stepFailure_);
    }
    // The step ran on the queue's thread; its failure belongs to the caller.
    if (failure)
        std::rethrow_exception(failure);
}

void QTAudioExtractor::setStreamDescription(const AudioStreamBasicDescription* description)
{
    checkBegun();
    if (!description)
        fail(kName, stringWithFormat("Unable to set the ASBD, %ld", long(MovieErr::paramErr)));
    // The bytes are copied into the closure, so the step on the other thread does not depend on
    // the caller's structure.
    const QByteArray data(reinterpret_cast<const char*>(description), sizeof(AudioStreamBasicDescription));
    queueFormatStep([this, data] { _setStreamDescsription(data); }, 2);
}

void QTAudioExtractor::_setStreamDescsription(const QByteArray& description)
{
    // The next extractFromMovie must compare the caller's buffer list with the new format.
    checkExtractionState_ = true;
    conditionLock_.lockWhenCondition(0);
    try {
        std::lock_guard session(sessionLock_);
        std::lock_guard lock(*extractorLock());
        checkSession();
        AudioStreamBasicDescription a;
        std::memcpy(&a, description.constData(), std::min<size_t>(sizeof a, size_t(description.size())));
        codec::PCMFormat f;
        int status = toFormat(a, &f);
        if (status == MovieErr::noErr)
            status = extractionSession_->setStreamFormat(f);
        if (status != MovieErr::noErr)
            fail(kName, stringWithFormat("Unable to set the ASBD, %ld", long(status)));
        updateSessionTime();
        // The cached description goes before the buffers are rebuilt, because setupAudioBuffers
        // sizes them from streamDescription, which would otherwise return the old format.
        resetStreamDescription();
        freeAudioBuffers();
        setupAudioBuffers();
    } catch (...) {
        {
            std::lock_guard g(stepFailureMutex_);
            // Stored before the unlock, so the waiting caller finds it as soon as it wakes.
            stepFailure_ = std::current_exception();
        }
        // The failure path must signal 2 as well, or queueFormatStep would never return.
        conditionLock_.unlockWithCondition(2);
        return;
    }
    conditionLock_.unlockWithCondition(2);
}

const AudioChannelLayout* QTAudioExtractor::channelLayout()
{
    std::lock_guard session(sessionLock_);
    std::lock_guard lock(*extractorLock());
    if (layout_.isEmpty()) {
        checkSession();
        layout_ = extractionSession_->channelLayout();
    }
    // Points into the cached bytes, so it is valid only until the layout is reset or fetched anew.
    return reinterpret_cast<const AudioChannelLayout*>(layout_.constData());
}

uint32_t QTAudioExtractor::channelLayoutSize()
{
    // Called for its side effect of filling layout_, whose size is then the answer.
    channelLayout();
    return uint32_t(layout_.size());
}

void QTAudioExtractor::setChannelLayout(const AudioChannelLayout* layout, uint32_t layoutSize)
{
    checkBegun();
    if (!layout)
        fail(kName, stringWithFormat("Unable to set the channel layout, %ld", long(MovieErr::paramErr)));
    // An AudioChannelLayout ends in a variable number of channel descriptions, so the caller's
    // size decides how much is copied, not sizeof.
    const QByteArray data(reinterpret_cast<const char*>(layout), qsizetype(layoutSize));
    queueFormatStep([this, data] { _setChannelLayout(data); }, 3);
}

void QTAudioExtractor::_setChannelLayout(const QByteArray& layout)
{
    conditionLock_.lockWhenCondition(0);
    try {
        std::lock_guard session(sessionLock_);
        std::lock_guard lock(*extractorLock());
        checkSession();
        const int status = extractionSession_->setChannelLayout(layout);
        // Cleared before the status is examined, so that after a refusal too the next read asks
        // the session what is in force.
        resetChannelLayout();
        if (status != MovieErr::noErr)
            fail(kName, stringWithFormat("Unable to set the channel layout, %ld", long(status)));
    } catch (...) {
        {
            std::lock_guard g(stepFailureMutex_);
            stepFailure_ = std::current_exception();
        }
        conditionLock_.unlockWithCondition(3);
        return;
    }
    conditionLock_.unlockWithCondition(3);
}

void QTAudioExtractor::resetStreamDescription()
{
    std::lock_guard lock(*extractorLock());
    asbd_.reset();
}

void QTAudioExtractor::resetChannelLayout()
{
    std::lock_guard lock(*extractorLock());
    layout_.clear();
}

// ---- Time ---------------------------------------------------------------------------------------

long QTAudioExtractor::movieTimeScale() const
{
    // The local shared pointer keeps the movie alive during the call even if setMovie replaces it
    // meanwhile.
    const std::shared_ptr<MovieDocument> m = movie();
    if (!m)
        fail(QStringLiteral("NoQTMovie"), QStringLiteral("No movie setup on extractor"));
    return m->timeScale();
}

double QTAudioExtractor::timeInSeconds()
{
    checkBegun();
    std::lock_guard session(sessionLock_);
    std::lock_guard lock(*extractorLock());
    checkSession();
    const int64_t value = extractionSession_->currentTime();
    return double(uint32_t(value)) / double(extractionSession_->timeScale());
}

double QTAudioExtractor::timeRemaining()
{
    checkBegun();
    std::lock_guard session(sessionLock_);
    std::lock_guard lock(*extractorLock());
    checkSession();
    const int64_t value = extractionSession_->remainingDuration();
    return double(uint32_t(value)) / double(extractionSession_->timeScale());
}

void QTAudioExtractor::setTimeInSeconds(double seconds)
{
    checkBegun();
    std::lock_guard session(sessionLock_); // waits for the chunk being extracted
    std::lock_guard lock(*extractorLock());
    // The range is half open: with a length of 10 s, 0 is accepted and 10 is not.
    if (seconds >= 0 && seconds < durationOfMedia_) {
        currentTimeWithinRange_ = true;
        // Chunks carry the identifier they were queued with, so this makes those from before the
        // seek discard their frames.
        ++lastSetTimeIdentifier_;
        drain();
        const long scale = movieTimeScale();
        // At a time scale of 600, 2.5 s becomes 1500; a fraction of a unit is cut off.
        const uint32_t value = uint32_t(double(scale) * seconds);
        checkSession();
        const int status = extractionSession_->setCurrentTime(int64_t(value));
        if (status != MovieErr::noErr)
            fail(kName, stringWithFormat("Unable to set the current extraction time, %ld", long(status)));
        updateSessionTime();
    } else {
        // The session stays where it was, and extractFromMovie answers 0 frames until a time
        // within range is set.
        currentTimeWithinRange_ = false;
    }
}

// ---- Reading ------------------------------------------------------------------------------------

uint32_t QTAudioExtractor::extract(uint32_t frames, double seconds, AudioBufferList* list)
{
    // Can open the session, and so take the session lock, on the first call; once the check has
    // passed it returns at once.
    checkBegun();
    const std::shared_ptr<std::recursive_mutex> lockRef = extractorLock();
    if (!lockRef)
        return 0;
    // Never wait here: whoever holds the lock is storing, seeking or changing the format, and
    // answering nothing this once is better than stalling a real-time thread.
    std::unique_lock lock(*lockRef, std::try_to_lock);
    if (!lock.owns_lock() || !asbd_ || !ringBuffer_ || !list || list->mNumberBuffers == 0)
        return 0;
    const double rate = asbd_->mSampleRate;
    const uint32_t bytesPerFrame = asbd_->mBytesPerFrame;
    double sampleTime = seconds * rate;
    // A time computed as frames / rate comes back a hair below the frame; truncating it would
    // hand the caller the frame before again.
    if (const double whole = std::nearbyint(sampleTime); std::fabs(sampleTime - whole) < 1e-6)
        sampleTime = whole;

    // While the ring is still filling after a drain, the position checks are skipped so that an
    // early request does not restart the filling.
    if (!extractionIsPriming_) {
        // lastStoreTime_ is the frame after the newest stored one. A request beyond it cannot be
        // met by waiting, so the ring is emptied; the drain also clears lastFetchTimeSet_, which
        // leads to the re-anchoring below.
        if (sampleTime > double(lastStoreTime_)) {
            VMR_LOG_AREA_INFO(Legacy, kLoggingAudio,
                              "Requesting frame %lld is later than %lld (our highest available frame) - resetting extractor",
                              (long long)sampleTime, (long long)lastStoreTime_);
            drain();
        }
        if (sampleTime < double(lastStoreTime_ - int64_t(kMaximumNumberOfFrames)) || sampleTime < 0) {
            VMR_LOG_AREA_INFO(Legacy, kLoggingAudio,
                              "Requesting frame %lld is less than %lld (our lowest available frame) - resetting extractor",
                              (long long)sampleTime, (long long)(lastStoreTime_ - int64_t(kMaximumNumberOfFrames)));
            drain();
        }
    }
    if (!lastFetchTimeSet_) {
        VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Setting fetch/store times for the first time to %lld",
                          (long long)sampleTime);
        // Anchors the timeline at the requested frame: 1.5 s at 48000 Hz sets all three to 72000,
        // and the next stored chunk is filed there. This call returns nothing and queues nothing;
        // the next one asks for data.
        firstFetchTime_ = lastFetchTime_ = lastStoreTime_ = int64_t(sampleTime);
        lastFetchTimeSet_ = true;
        return 0;
    }
    lastFetchTime_ = int64_t(sampleTime);
    const double sessionTime = sessionTimeInSeconds_;
    VMR_LOG_AREA_INFO(Legacy, kLoggingAudio, "Fetch time: %2.4llf (frame:%2.0llf). Movie extract time: %2.4lf, (frame:%2.2llf)",
                      (sampleTime - double(firstFetchTime_)) / rate, sampleTime, sessionTime, sessionTime * rate);
    // Done before the fetch, so that calls which find the ring empty still cause it to be filled.
    queueMoreDataIfNeeded();

    const long held = ringBuffer_->NumberOfFramesInBuffer();
    if (held <= 0) {
        // complete_ differs from extractionCompleted_: the latter says the source has been read to
        // its end, the former that the consumer has also used up what was stored.
        if (extractionCompleted_)
            complete_ = true;
        return 0;
    }
    int64_t toFetch = std::min<int64_t>(frames, held);
    // Stops at the last stored frame: with the store time at 1000 and the fetch at 900, at most
    // 100 frames are taken.
    if (lastStoreTime_ > lastFetchTime_)
        toFetch = std::min<int64_t>(toFetch, lastStoreTime_ - lastFetchTime_);
    // Never more than the caller's buffers hold.
    for (uint32_t b = 0; b < list->mNumberBuffers && bytesPerFrame; ++b)
        toFetch = std::min<int64_t>(toFetch, list->mBuffers[b].mDataByteSize / bytesPerFrame);
    const int result = ringBuffer_->Fetch(list, (unsigned long)toFetch, lastFetchTime_, false);
    if (result != 0) {
        VMR_LOG_AREA_VERBOSE(Shared, kLoggingAudio,
                             "Buffer read at position %lld (requested %ld frames, but went toExtract %ld) returned code: %ld. Have %ld frames in buffer. Last store time: %lld. Last fetch time: %lld",
                             (long long)lastFetchTime_, long(frames), long(toFetch), long(result), held,
                             (long long)lastStoreTime_, (long long)lastFetchTime_);
        return 0;
    }
    // The sizes now tell how much was delivered. They are read as capacities on entry, so a caller
    // reusing the list must restore them before the next call.
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b)
        list->mBuffers[b].mDataByteSize = uint32_t(toFetch) * bytesPerFrame;
    const uint32_t delivered = bytesPerFrame ? list->mBuffers[0].mDataByteSize / bytesPerFrame : 0;
    // Fewer frames than requested after the source has ended means the tail has been handed out.
    if (delivered < frames && extractionCompleted_)
        complete_ = true;
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Gave %ld frames back to the caller. extractionCompleted: %ld, complete: %ld",
                      long(delivered), long(extractionCompleted_.load()), long(complete_.load()));
    return delivered;
}

uint32_t QTAudioExtractor::extractFromMovie(uint32_t frames, AudioBufferList* list, uint32_t* flags)
{
    // QuickTime has to be entered on each thread that uses it, and this method also runs on the
    // queue's thread.
    MovieDocument::enterOnThread();
    if (!list)
        fail(kName, QStringLiteral("Can't extract audio to a nil ABL"));
    checkBegun();
    if (!currentTimeWithinRange_)
        return 0;
    std::lock_guard session(sessionLock_);
    uint32_t bytesPerFrame = 0;
    {
        std::lock_guard lock(*extractorLock());
        const AudioStreamBasicDescription* f = streamDescription();
        // The layout is compared once after each format change, not on every read. For stereo,
        // planar data needs two buffers, while interleaved data needs a first buffer that declares
        // two channels.
        if (checkExtractionState_) {
            if (f->mFormatFlags & kAudioFormatFlagIsNonInterleaved) {
                if (list->mNumberBuffers != f->mChannelsPerFrame)
                    fail(QStringLiteral("QTAudioExtractor-V1"),
                          stringWithFormat("The number of buffers you provide in the AudioBufferList (%ld) does not match the number of channels in the extraction ASBD, %ld",
                                           long(list->mNumberBuffers), long(f->mChannelsPerFrame)));
            } else if (list->mNumberBuffers < 1 || list->mBuffers[0].mNumberChannels != f->mChannelsPerFrame) {
                fail(QStringLiteral("QTAudioExtractor-V2"),
                      stringWithFormat("You have set the extraction ASBD to return interleaved data and the number of channels specified in the AudioBufferList (ioData->mBuffers[0].mNumberChannels) does not equal the number of channels in the extraction ASBD, %ld",
                                       long(f->mChannelsPerFrame)));
            }
            checkExtractionState_ = false;
        }
        bytesPerFrame = f->mBytesPerFrame;
        // Every buffer is written: each must hold the frames asked for.
        const uint64_t needed = uint64_t(frames) * bytesPerFrame;
        // Sizes are checked on each call, since the list may differ. 1024 frames of 8 bytes need
        // 8192 bytes; the 64-bit product cannot wrap for large requests.
        for (uint32_t b = 0; b < std::max<uint32_t>(1, list->mNumberBuffers); ++b)
            if (list->mBuffers[b].mDataByteSize < needed)
                fail(QStringLiteral("QTAudioExtractor-V3"),
                      stringWithFormat("The buffers you provide are not sized large enough (%ld) to hold the amount of data you requested (%ld)",
                                       long(list->mBuffers[b].mDataByteSize), long(needed)));
    }
    if (flags)
        *flags = 0;
    checkSession();
    uint8_t* buffers[64];
    const int count = int(std::min<uint32_t>(list->mNumberBuffers, 64));
    for (int b = 0; b < count; ++b)
        buffers[b] = static_cast<uint8_t*>(list->mBuffers[b].mData);
    int64_t n = frames;
    bool done = false;
    // n goes in as the frames wanted and comes back as the frames produced. Only the session lock
    // is held by this method here, so the consumer can go on reading the ring during the slow
    // part.
    const int status = extractionSession_->fill(&n, buffers, count, &done);
    updateSessionTime();
    if (status != MovieErr::noErr)
        fail(kName, stringWithFormat("Unable to fill the audio buffer with %ld frames, error: %ld", long(frames),
                                      long(status)));
    // Shrinks the sizes to what was produced; for the internal buffer
    // resetExtractionAudioBufferLength undoes this before the next chunk.
    for (int b = 0; b < count; ++b)
        list->mBuffers[b].mDataByteSize = uint32_t(n) * bytesPerFrame;
    if (done && flags)
        *flags |= kExtractionCompleteFlag;
    return uint32_t(n);
}

// ---- Buffer state -------------------------------------------------------------------------------

long QTAudioExtractor::numberOfFramesInRingBuffer()
{
    std::lock_guard lock(*extractorLock());
    return ringBuffer_ ? ringBuffer_->NumberOfFramesInBuffer() : 0;
}

bool QTAudioExtractor::bufferTimeInSecondsValuesAreValid()
{
    std::lock_guard lock(*extractorLock());
    // The buffer times mean something only after priming has ended and while a format is cached;
    // the two methods below return 0 otherwise.
    return !extractionIsPriming_ && asbd_;
}

double QTAudioExtractor::maximumBufferTimeInSeconds()
{
    return bufferTimeInSecondsValuesAreValid() ? lastStoreTimeInSeconds_.load() : 0.0;
}

double QTAudioExtractor::minimumBufferTimeInSeconds()
{
    if (!bufferTimeInSecondsValuesAreValid())
        return 0.0;
    std::lock_guard lock(*extractorLock());
    const long held = ringBuffer_ ? ringBuffer_->NumberOfFramesInBuffer() : 0;
    // Counts back from the newest stored time: 10.0 s with 24000 frames held at 48000 Hz gives 9.5
    // s.
    return lastStoreTimeInSeconds_ - double(held) / asbd_->mSampleRate;
}

double QTAudioExtractor::maximumRequestedBufferTimeInSeconds()
{
    std::lock_guard lock(*extractorLock());
    return extractionIsPriming_ ? 0.0 : lastRequestedTimeInSeconds_;
}

bool QTAudioExtractor::timeValueOffEndOfBuffer(double sampleTime)
{
    // sampleTime is in frames, not seconds; this and the next method apply the same limits as
    // extract.
    return sampleTime > double(lastStoreTime_);
}

bool QTAudioExtractor::timeValueBeforeBeginningOfBuffer(double sampleTime)
{
    return sampleTime < double(lastStoreTime_ - int64_t(kMaximumNumberOfFrames)) || sampleTime < 0;
}

// ---- Accessors ----------------------------------------------------------------------------------

std::shared_ptr<MovieDocument> QTAudioExtractor::movie() const
{
    std::lock_guard g(propertyMutex_);
    return movie_;
}

void QTAudioExtractor::setMovie(std::shared_ptr<MovieDocument> movie)
{
    std::lock_guard g(propertyMutex_);
    movie_ = std::move(movie);
}

std::shared_ptr<std::recursive_mutex> QTAudioExtractor::extractorLock() const
{
    // Returns a copy of the shared pointer, so a mutex in use stays alive even after the
    // destructor has cleared the member.
    std::lock_guard g(propertyMutex_);
    return extractorLock_;
}

void QTAudioExtractor::setExtractorLock(std::shared_ptr<std::recursive_mutex> lock)
{
    std::lock_guard g(propertyMutex_);
    extractorLock_ = std::move(lock);
}

// ---- Internal steps -----------------------------------------------------------------------------

void QTAudioExtractor::setupAudioBuffers()
{
    std::lock_guard session(sessionLock_);
    std::lock_guard lock(*extractorLock());
    // Old buffers go first, so the method can be called again after a format change.
    freeAudioBuffers();
    const AudioStreamBasicDescription* f = extractionSession_ ? streamDescription() : nullptr;
    if (!f)
        fail(kName, QStringLiteral("Cannot get the stream description, so cannot setup appropriate buffers"));
    ringBuffer_ = std::make_unique<VMRRingBuffer>();
    const bool planar = f->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    // Planar audio needs one ring channel per audio channel, interleaved audio a single one whose
    // frames hold all channels: for stereo, 2 against 1.
    ringBuffer_->Allocate(planar ? f->mChannelsPerFrame : 1, f->mBytesPerFrame, maximumMumberOfFramesInRingBuffer_);
    extractionBuffer_ = VMRAudioUtils::allocateAudioBuffer(f, kChunkFrames);
    // Remembers the full buffer size, because each extraction overwrites mDataByteSize with the
    // amount produced.
    ablBufferSize_ = extractionBuffer_ ? extractionBuffer_->mBuffers[0].mDataByteSize : 0;
    resetFetchAndStoreTimes(QStringLiteral("setupAudioBuffers"));
    extractionCompleted_ = false;
    extractionBufferIsValid_ = extractionBuffer_ != nullptr;
    complete_ = false;
}

void QTAudioExtractor::freeAudioBuffers()
{
    std::lock_guard session(sessionLock_); // the running chunk is done with the buffers
    const std::shared_ptr<std::recursive_mutex> lockRef = extractorLock();
    if (!lockRef)
        return;
    std::lock_guard lock(*lockRef);
    // Must come before the ring is released: without a ring, drain returns early and does not
    // raise drainCount_, so a chunk already taken from the queue would not notice.
    drain();
    freeAudioBufferList();
    ringBuffer_.reset();
    resetFetchAndStoreTimes(QStringLiteral("freeAudioBuffers"));
}

void QTAudioExtractor::freeAudioBufferList()
{
    std::lock_guard session(sessionLock_);
    std::lock_guard lock(*extractorLock());
    // Cleared before the memory goes; extractAndBuffer tests this flag before it uses the buffer.
    extractionBufferIsValid_ = false;
    VMRAudioUtils::deallocateAudioBuffer(extractionBuffer_);
    extractionBuffer_ = nullptr;
}

void QTAudioExtractor::drain()
{
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Draining the extractor");
    for (const std::shared_ptr<Operation>& op : extractionQueue_->operations()) {
        op->cancel();
        // Only chunks were added to waitingChunks_; format steps share the queue but must not
        // lower the count.
        if (auto chunk = std::dynamic_pointer_cast<ChunkOperation>(op))
            chunk->leaveQueue();
    }
    if (!ringBuffer_)
        return;
    std::lock_guard lock(*extractorLock());
    ringBuffer_->ResetNumberOfFramesInBuffer();
    resetFetchAndStoreTimes(QStringLiteral("drain"));
    extractionCompleted_ = false;
    extractionIsPriming_ = true;
    complete_ = false;
    // Cancelling does not stop a chunk that is already running. The raised count makes it throw
    // its frames away when it compares.
    ++drainCount_;
}

void QTAudioExtractor::resetFetchAndStoreTimes(const QString& reason)
{
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Resetting fetch and store times - %@", reason);
    std::lock_guard lock(*extractorLock());
    lastFetchTime_ = 0;
    lastStoreTime_ = 0;
    firstFetchTime_ = 0;
    lastStoreTimeInSeconds_ = 0.0;
    lastRequestedTimeInSeconds_ = 0.0;
    // Makes the next extract call anchor the timeline again, so the zeros set above are not taken
    // for a real position.
    lastFetchTimeSet_ = false;
}

void QTAudioExtractor::resetExtractionAudioBufferLength()
{
    if (!extractionBuffer_)
        return;
    // Restores the full capacity; a buffer without memory gets 0, so nothing is written through
    // its null pointer.
    for (uint32_t b = 0; b < extractionBuffer_->mNumberBuffers; ++b)
        extractionBuffer_->mBuffers[b].mDataByteSize = extractionBuffer_->mBuffers[b].mData ? ablBufferSize_ : 0;
}

void QTAudioExtractor::queueMoreDataIfNeeded()
{
    if (extractionCompleted_) {
        VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Extraction completed. Won't queue any more extraction ops.");
        return;
    }
    std::lock_guard lock(*extractorLock());
    const long held = ringBuffer_ ? ringBuffer_->NumberOfFramesInBuffer() : 0;
    const int queued = waitingChunks_;
    if (queued >= kMaximumQueuedChunks) {
        VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Won't queue more - operation queue is full at %ld / %ld", long(queued),
                          long(kMaximumQueuedChunks));
        return;
    }
    const long free = long(kMaximumNumberOfFrames) - held;
    if (free <= 0)
        return;
    // Whole chunks only, less those already waiting: room for five and a half chunks with two
    // waiting allows 5 - 2 = 3 more.
    const long chunks = free / long(kChunkFrames) - queued;
    if (chunks < 1) {
        VMR_LOG_AREA_INFO(Legacy, kLoggingDebug,
                          "Free space in frames is %ld, but we've already %d ops in queue. Won't queue more.", free,
                          queued);
        return;
    }
    // Starts at the session's position and adds one chunk length per queued operation, giving the
    // time the requests will reach.
    lastRequestedTimeInSeconds_ = sessionTimeInSeconds_;
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Got %ld frames in buffer - get %ld * %ld more", held, chunks,
                      long(kChunkFrames));
    for (long i = 0; i < chunks; ++i) {
        // Raised before the operation is added, because it may start and lower the count at once.
        ++waitingChunks_;
        extractionQueue_->addOperation(std::make_shared<ChunkOperation>(this, lastSetTimeIdentifier_, drainCount_));
        if (asbd_)
            lastRequestedTimeInSeconds_ += double(kChunkFrames) / asbd_->mSampleRate;
    }
}

void QTAudioExtractor::extractAndBuffer(uint32_t identifier)
{
    const std::shared_ptr<std::recursive_mutex> lockRef = extractorLock();
    uint64_t drains = 0;
    if (lockRef) {
        std::lock_guard lock(*lockRef);
        // Takes the present drain count, so only drains from now on make this extraction stale.
        drains = drainCount_;
    }
    extractAndBuffer(identifier, drains);
}

void QTAudioExtractor::extractAndBuffer(uint32_t identifier, uint64_t drains)
{
    const std::shared_ptr<std::recursive_mutex> lockRef = extractorLock();
    if (!lockRef) {
        VMR_LOG_INFO(Legacy, "Ignoring extraction - ring buffer lock not available");
        return;
    }
    bool completedNow = false;
    try {
        // The session lock keeps seeks and format changes out while the chunk is extracted; the
        // consumer only ever meets the extractor lock, taken for the checks and the store.
        std::unique_lock session(sessionLock_);
        int64_t storeAt = 0;
        {
            std::lock_guard lock(*lockRef);
            if (extractionCompleted_)
                return;
            if (!extractionBufferIsValid_) {
                VMR_LOG_INFO(Legacy, "Ignoring extraction - buffer is not valid");
                return;
            }
            // Queued before a seek or a drain (one that had already left the queue when the
            // drain cancelled the others): it was asked for the old anchor.
            if (identifier != lastSetTimeIdentifier_ || drains != drainCount_) {
                VMR_LOG_INFO(Legacy, "Skipped extraction with identifier %ld, old", long(identifier));
                return;
            }
            storeAt = lastStoreTime_;
        }
        // After a short read the sizes are still reduced, and extractFromMovie would reject the
        // buffer as too small for a full chunk.
        resetExtractionAudioBufferLength();
        uint32_t flags = 0;
        const uint32_t frames = extractFromMovie(kChunkFrames, extractionBuffer_, &flags);
        {
            std::lock_guard lock(*lockRef);
            // Checked a second time because extract can drain with the extractor lock alone, which
            // the session lock held here does not prevent.
            if (identifier != lastSetTimeIdentifier_ || drains != drainCount_) {
                // Re-anchored while this chunk was being extracted: its frames belong nowhere.
                VMR_LOG_INFO(Legacy, "Skipped extraction with identifier %ld, old", long(identifier));
                return;
            }
            if (frames > 0) {
                // Chunks are stored end to end: 512 frames stored at 72000 move the store time to
                // 72512, where the next chunk goes.
                ringBuffer_->Store(extractionBuffer_, frames, lastStoreTime_);
                lastStoreTime_ += frames;
                lastStoreTimeInSeconds_ = sessionTimeInSeconds_.load();
                extractionIsPriming_ = ringBuffer_->NumberOfFramesInBuffer() < long(framesRequiredToCompletePriming_);
            }
            if ((flags & kExtractionCompleteFlag) && !extractionCompleted_) {
                extractionCompleted_ = true;
                // A source that ends below the priming threshold would otherwise stay in the
                // priming state for good.
                extractionIsPriming_ = false;
                completedNow = true;
            }
        }
        // Released before the pause, so that seeks and format changes need not wait for it.
        session.unlock();
        NSRunLoopAdditions::runDefaultAndConnectionFor(kChunkPause);
        VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Extracted and stored %ld frames for time %lld. Last store time now %lld",
                          long(frames), (long long)storeAt, (long long)lastStoreTime_);
        if (completedNow)
            VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Extraction has completed (all frames read from source)");
    } catch (const VMRException& e) {
        // There is no caller on the queue's thread to receive the exception, so it ends here.
        // Nothing was stored, and a later extract call can queue the chunk again.
        VMR_LOG_INFO(Legacy, "Failed to extract and store %ld frames into internal buffer - %@", long(kChunkFrames), e);
    }
}
