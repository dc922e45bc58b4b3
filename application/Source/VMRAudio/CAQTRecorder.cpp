/*
 * Records one live sound source into one movie track, with a ring of PCM frames between the thread
 * that delivers sound and the thread that writes it. Each turn of convertAudio takes one batch
 * through fetchQueued, which drops, silences or copies it by sample time, then through
 * convertFrames to the encoder or PCM converter and on to appendSamples.
 * converterThreadRunningLock_ guards the ring, the stored end and the pause cuts and is held
 * briefly; monitor_ covers a whole turn, so checkpoints and format changes fall between turns.
 * Where both are needed, monitor_ is taken first. Shutting down means stop, then waitForStop or
 * the destructor.
 */
#include "CAQTRecorder.h"

#include "AudioConverter.h"
#include "AudioEncoder.h"
#include "AudioSettings_Leopard.h"
#include "Device.h"
#include "Log.h"
#include "Media.h"
#include "MasterClock.h"
#include "SampleDescription.h"
#include "Track.h"
#include "VMRAudioLogging.h"
#include "VMRAudioUtils.h"
#include "VMRMovie.h"
#include "VMRRingBuffer.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {
const QString kCAQT = QStringLiteral("CAQT");
// Core Audio layout tags keep the layout number in the upper 16 bits and the channel count in the
// lower 16: layout 100 with 1 channel, layout 101 with 2.
constexpr uint32_t kLayoutMono = (100u << 16) | 1;
constexpr uint32_t kLayoutStereo = (101u << 16) | 2;

codec::PCMFormat pcmFormatOf(const AudioStreamBasicDescription& f)
{
    return codec::PCMFormat::fromFormatFlags(f.mFormatFlags, int(f.mBitsPerChannel), f.mSampleRate, int(f.mChannelsPerFrame));
}

QString describe(const AudioStreamBasicDescription& f)
{
    return AudioSettings_Leopard::audioDescriptionFromASBD(&f);
}
} // namespace

// The order matters: the track and medium must exist before the converter setup, which adds its
// sample description to the medium, and edits must be open before samples arrive. The thread
// starts last because it uses everything set up here.
CAQTRecorder::CAQTRecorder(VMRMovie* movie, const AudioStreamBasicDescription& inputFormat, ASBDAndCookie::Ptr outputFormat,
                           AudioDevice::Ptr source, AudioDevice::Ptr destination, CAQTRecorderDelegate* delegate)
    : destination_(movie), sourceDevice_(std::move(source)), destDevice_(std::move(destination)),
      outputASBDAndCookie_(std::move(outputFormat)), delegate_(delegate)
{
    if (!movie || !outputASBDAndCookie_)
        throw VMRException(kCAQT, QStringLiteral("Cannot record audio without a movie and a recording format"));
    // A copy, so that the adjustment for PCM below changes only this recorder's format and not the
    // shared description.
    outASBD_ = *outputASBDAndCookie_->audioDescription();
    if (outASBD_.mFormatID == kAudioFormatLinearPCM)
        ASBDAndCookie::makeASBDSafeToWriteToQTMovie(&outASBD_);
    movie->newAudioTrack(double(int64_t(outASBD_.mSampleRate)), &track_, &media_);
    createAudioConverterUsingInputFormat(inputFormat);
    movie->beginEdits(media_);
    trackID_ = int32_t(track_->trackID());
    // Set before the thread starts: with running_ still false, its first look at the empty ring
    // would count as drained and end it.
    running_ = true;
    converterThreadRunning_ = true;
    thread_ = NamedThread(QStringLiteral("Audio converter"), [this] { convertAudio(); });
}

// The join has no time limit, unlike waitForStop. The converter, ring and buffers are freed only
// after it, because the thread uses them until it ends.
CAQTRecorder::~CAQTRecorder()
{
    stop();
    thread_.join();
    cleanupAudioConverter();
}

QString CAQTRecorder::description() const
{
    return stringWithFormat("<CAQTRecorder track %ld>", long(trackID_));
}

// Interleaved output travels in one buffer whatever its channel count; non-interleaved stereo
// gives 2.
uint32_t CAQTRecorder::numberOfBuffers() const
{
    return (outASBD_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? outASBD_.mChannelsPerFrame : 1;
}

// Used by the constructor and by resetUsingNewInputFormat. It fills either pcmConverter_ or
// encoder_, and the one that is set later decides the path in convertFrames and finishConversion.
void CAQTRecorder::createAudioConverterUsingInputFormat(const AudioStreamBasicDescription& inputFormat)
{
    inASBD_ = inputFormat;
    // The new ring has no read position yet; a negative value makes fetchQueued work one out from
    // what has been stored.
    startOfNextSamplesToConsumeTime_ = -1;
    if (inASBD_.mFormatID != kAudioFormatLinearPCM || inASBD_.mBytesPerPacket == 0)
        throw VMRException(kCAQT, QStringLiteral("We accept only PCM data"));
    // The pipes deliver float, one buffer per channel; anything else is refused here rather
    // than misread.
    if (!(inASBD_.mFormatFlags & kAudioFormatFlagIsFloat) || inASBD_.mBitsPerChannel != 32 ||
        !(inASBD_.mFormatFlags & kAudioFormatFlagIsNonInterleaved))
        throw VMRException(kCAQT, QStringLiteral("We accept only PCM data"));
    const codec::PCMFormat in{inASBD_.mSampleRate, int(inASBD_.mChannelsPerFrame), codec::SampleType::Float32, false, false};

    SampleDescription d;
    const int channels = int(outASBD_.mChannelsPerFrame);
    try {
        if (outASBD_.mFormatID == kAudioFormatLinearPCM) {
            const codec::PCMFormat out = pcmFormatOf(outASBD_);
            pcmConverter_ = std::make_unique<AudioConverter>(in, out, int(kConverterFrames));
            outputBytesPerFrame_ = uint32_t(out.bytesPerFrameInBuffer());
            // Room for the output of one full batch of 16384 input frames, with 64 frames to
            // spare. The capacity in frames is later recovered by dividing the size by
            // outputBytesPerFrame_, so the two must change together.
            outputBuffer_ = QByteArray(qsizetype(pcmConverter_->maxOutputFrames(int(kConverterFrames)) + 64) * outputBytesPerFrame_, 0);
            d = SampleDescription::linearPCM(out.sampleRate, out.channels, out.bitsPerChannel(), out.isFloat(), out.bigEndian);
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Converter is outputting PCM or CBR data");
        } else if (outASBD_.mFormatID == kAudioFormatMPEG4AAC) {
            AudioEncoderSettings s;
            s.sampleRate = outASBD_.mSampleRate;
            s.channels = channels;
            s.maxFramesPerCall = int(kConverterFrames);
            // Encoded packets reach the track through this callback, while PCM output is written
            // by the code that called the converter.
            encoder_ = std::make_unique<AudioEncoder>(in, s, [this](const EncodedAudioPacket& p) { writePacket(p); });
            d = SampleDescription::compressedSound(codec::fourCC("mp4a"), outASBD_.mSampleRate, channels,
                                                   uint32_t(encoder_->framesPerPacket()), encoder_->waveAtom());
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Converter is outputting VBR data");
        } else {
            throw VMRException(kCAQT, QStringLiteral("unsupported recording format"));
        }
    } catch (const VMRException& e) {
        // A VMRException from the setup above, the one for an unsupported format included, reaches
        // the caller as this single error naming both formats.
        throw VMRException(kCAQT, stringWithFormat("Cannot setup audio conversion from %@ to %@, %ld/0x%x", describe(inASBD_),
                                                   describe(outASBD_), -1L, -1));
    }
    totalFrames_ = destDevice_ && sourceDevice_
        ? VMRAudioUtils::bufferFramesForSource(*sourceDevice_, *destDevice_, inASBD_, outASBD_, 2.0)
        : VMRAudioUtils::bufferFrames(0, 0, inASBD_, outASBD_, 2.0);
    // Holds kConverterFrames frames, which is why fetchQueued never asks for more in one round.
    audioConverterBufferList_ = VMRAudioUtils::allocateAudioBuffer(&inASBD_, kConverterFrames);
    {
        // During a format change the I/O thread may still be delivering, so the ring is put in
        // place under its lock.
        std::lock_guard lock(converterThreadRunningLock_);
        queuedAudioCircularBuffer_ = std::make_unique<VMRRingBuffer>();
        queuedAudioCircularBuffer_->Allocate(inASBD_.mChannelsPerFrame, inASBD_.mBytesPerFrame, totalFrames_);
    }
    // Only mono and stereo get a layout here; with more channels the description carries none.
    if (channels <= 2)
        d.setExtension(SampleDescription::channelLayout(channels == 1 ? kLayoutMono : kLayoutStereo));
    try {
        std::lock_guard qt(Device::generalQTLock());
        // appendSamples passes this index with what it writes. A format change adds another
        // description, so samples written before it keep the index they were written with.
        descriptionIndex_ = media_->addSampleDescription(d);
    } catch (const VMRException& e) {
        throw VMRException(QStringLiteral("QTCA"), stringWithFormat("Unable to create the sound description handle, %ld", -1L));
    }
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Setup the sound description handle");
    // This releases a converter thread parked in convertAudio, so it comes after the ring, the
    // buffers and the description are in place.
    resetting_ = false;
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Initialization completed. Converting from %@ to %@", describe(inASBD_),
                      describe(outASBD_));
}

void CAQTRecorder::cleanupAudioConverter()
{
    pcmConverter_.reset();
    encoder_.reset();
    {
        // queueDataForCompression tests the ring pointer under this same lock, so buffers arriving
        // between cleanup and rebuild are dropped instead of touching a freed ring.
        std::lock_guard lock(converterThreadRunningLock_);
        queuedAudioCircularBuffer_.reset();
    }
    if (audioConverterBufferList_)
        VMRAudioUtils::deallocateAudioBuffer(audioConverterBufferList_);
    // Cleared so that a second cleanup, as in the destructor after a format change, does not free
    // the list twice.
    audioConverterBufferList_ = nullptr;
    outputBuffer_.clear();
}

void CAQTRecorder::queueDataForCompression(const AudioTimeStamp* timeStamp, uint32_t frames, const AudioBufferList* data)
{
    std::lock_guard lock(converterThreadRunningLock_);
    if (!converterThreadRunning_ || !running_ || !queuedAudioCircularBuffer_)
        return;
    // A store over frames not yet converted overwrites them: that sound is lost, so it is
    // counted (and reported by the converter thread) rather than passing unnoticed.
    const long queued = queuedAudioCircularBuffer_->NumberOfFramesInBuffer();
    // With a capacity of 48000 frames and 47000 queued, room is 1000; storing 1536 frames then
    // counts 536 as overrun.
    const long room = long(queuedAudioCircularBuffer_->CapacityFrames()) - queued;
    const int st = queuedAudioCircularBuffer_->Store(data, frames, int64_t(timeStamp->sampleTime));
    if (st == 0) {
        // A pause that began before any sound had no sample time to start from. The first
        // successful store supplies it: a first buffer at 5000 makes such a cut begin at 5000.
        if (storedEnd_ < 0)
            for (Cut& cut : cuts_)
                if (cut.from == Cut::kAtFirstStore)
                    cut.from = int64_t(timeStamp->sampleTime);
        // Just past the last stored frame: a buffer of 512 frames at 10000 gives 10512. Pauses,
        // preroll and the first read position are all measured from this value.
        storedEnd_ = int64_t(timeStamp->sampleTime) + frames;
    }
    // A refused store loses the whole buffer and leaves storedEnd_ where it was.
    if (st != 0) {
        overrunFrames_ += frames;
        ++overruns_;
    } else if (long(frames) > room) {
        overrunFrames_ += long(frames) - room;
        ++overruns_;
    }
}

int64_t CAQTRecorder::queuedEndSampleTime()
{
    std::lock_guard lock(converterThreadRunningLock_);
    return storedEnd_;
}

// The ring is absent for a moment during a format change; the queue then counts as empty.
uint32_t CAQTRecorder::queueSize()
{
    std::lock_guard lock(converterThreadRunningLock_);
    return queuedAudioCircularBuffer_ ? uint32_t(queuedAudioCircularBuffer_->NumberOfFramesInBuffer()) : 0;
}

// The flag changes under the ring's lock, so no store is under way at that moment and none is
// accepted afterwards. An empty ring seen by fetchQueued from then on stays empty, which is what
// lets it report drained.
void CAQTRecorder::stop()
{
    if (running_) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Telling audio converter to drain its queue");
        std::lock_guard lock(converterThreadRunningLock_);
        running_ = false;
    }
}

// It only waits and does not ask the thread to end, so stop must come first or the full 5 seconds
// pass. The thread clears the flag polled here as its last act, which keeps the join short.
bool CAQTRecorder::waitForStop()
{
    const auto start = std::chrono::steady_clock::now();
    while (converterThreadRunning_) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, " *** Error while waiting for the audio converter to actually stop");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    thread_.join();
    return true;
}

// The thread is first parked outside monitor_, then the lock is taken for the exchange. The old
// converter's remainder is written before cleanup, while its sample description is still the
// current one; frames still in the ring go with the ring.
void CAQTRecorder::resetUsingNewInputFormat(const AudioStreamBasicDescription& inputFormat)
{
    resetting_ = true;
    const auto start = std::chrono::steady_clock::now();
    while (converterThreadRunning_ && !converterIsIdling_) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2))
            throw VMRException(QStringLiteral("Audio"),
                               QStringLiteral("Error - timed out while waiting for converter to idle.  Won't continue - could be fatal."));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard lock(monitor_);
    finishConversion(); // what the old converter still holds belongs to the old input
    cleanupAudioConverter();
    createAudioConverterUsingInputFormat(inputFormat);
}

// Picks the next batch by sample time. Every rule below can only shorten n, so a batch never
// straddles a boundary and is wholly written or wholly dropped. A result of 0 also covers dropped
// frames and a fetch to be repeated, not just an empty ring.
long CAQTRecorder::fetchQueued(bool* drained)
{
    *drained = false;
    long fetched = 0;
    {
        std::lock_guard lock(converterThreadRunningLock_);
        if (!queuedAudioCircularBuffer_)
            return 0;
        const long q = queuedAudioCircularBuffer_->NumberOfFramesInBuffer();
        if (q == 0) {
            if (!running_) {
                VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Stopped and queue drained");
                *drained = true;
            }
            return 0;
        }
        // No position is known at the start, after a reset or after a failed fetch. With
        // storedEnd_ at 10512 and 1512 frames queued, reading begins at 9000.
        if (startOfNextSamplesToConsumeTime_ < 0) {
            // The end of what was stored is known here exactly (stores happen under this lock).
            startOfNextSamplesToConsumeTime_ = storedEnd_ - q;
            VMR_LOG_AREA_VERBOSE(Application, kLoggingAudio, "First sample time is %lld", (long long)startOfNextSamplesToConsumeTime_);
        }
        auto n = uint32_t(std::min<long>(q, kConverterFrames));
        // Before the preroll has completed nothing goes into the track, nor into the encoder,
        // whose packets would carry this sound into the track after the preroll; nor does what
        // was queued when it completed, which was heard before.
        bool discard = !okToWriteMediaSamples_;
        // The batch stops exactly at writeFrom_: at position 9000 with writeFrom_ at 10000, at
        // most 1000 frames are dropped, and writing can begin at 10000.
        if (!discard && startOfNextSamplesToConsumeTime_ < writeFrom_) {
            n = uint32_t(std::min<int64_t>(n, writeFrom_ - startOfNextSamplesToConsumeTime_));
            discard = true;
        }
        // The pauses: what lies in one is left out, what comes before it is written first.
        const int64_t at = startOfNextSamplesToConsumeTime_;
        // Cuts that end at or before the position are finished. An open one has an end of -1 and
        // stays until the resume closes it.
        while (!cuts_.empty() && cuts_.front().to() >= 0 && cuts_.front().to() <= at)
            cuts_.pop_front();
        // Take a cut from 20000 to 30000 and a position of 9000, with plenty queued: 11000 frames
        // are kept, the next round drops 10000, and the round at 30000 removes the cut. An open
        // cut drops whatever is queued.
        if (!cuts_.empty()) {
            const Cut& cut = cuts_.front();
            if (at < cut.from) {
                n = uint32_t(std::min<int64_t>(n, cut.from - at));
            } else {
                if (cut.to() >= 0)
                    n = uint32_t(std::min<int64_t>(n, cut.to() - at));
                discard = true;
            }
        }
        // Each round starts from the full size, whatever the round before left there; with 4 bytes
        // per frame that is 65536 bytes per buffer.
        for (uint32_t b = 0; b < audioConverterBufferList_->mNumberBuffers; ++b)
            audioConverterBufferList_->mBuffers[b].mDataByteSize = kConverterFrames * inASBD_.mBytesPerFrame;
        // Sound overwritten before it was converted (this thread or the I/O thread stalled, and
        // the ring took more than it holds) is silence of its length in the track: the sound
        // after it keeps its place beside the picture.
        int64_t heldFrom = 0, heldTo = 0;
        // If the position is 9000 and the ring's oldest frame is at 12000, up to 3000 frames of
        // silence are made first, and real sound is fetched from 12000 on.
        fillingSilence_ = queuedAudioCircularBuffer_->GetTimeBounds(heldFrom, heldTo) && at < heldFrom;
        // Makes the test before the fetch below come out as nothing missing, also when the ring
        // could not give its bounds.
        if (!fillingSilence_)
            heldFrom = at;
        if (fillingSilence_) {
            n = uint32_t(std::min<int64_t>(n, heldFrom - at));
            for (uint32_t b = 0; b < audioConverterBufferList_->mNumberBuffers; ++b)
                std::memset(audioConverterBufferList_->mBuffers[b].mData, 0, size_t(n) * inASBD_.mBytesPerFrame);
            // Frames in a pause or before the preroll's end were not meant for the track, so
            // overwriting them loses nothing worth reporting.
            if (!discard)
                lostFrames_ += n;
        }
        const int st = at < heldFrom ? 0 : queuedAudioCircularBuffer_->Fetch(audioConverterBufferList_, n, at, false);
        if (st == AudioRingBuffer::kSlightlyBehind || st == AudioRingBuffer::kWayBehind) {
            // The store moved the ring on meanwhile: the next round fills that in.
            return 0;
        }
        if (st != 0) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error %ld while reading frames to consume, %ld", long(st),
                               long(startOfNextSamplesToConsumeTime_));
            // Forgetting the position makes the next round work out a new one instead of repeating
            // the failed read.
            startOfNextSamplesToConsumeTime_ = -1;
            return -1;
        }
        // The position moves on although nothing is handed out, so dropped sound still uses up its
        // sample time.
        if (discard) {
            startOfNextSamplesToConsumeTime_ += n;
            return 0;
        }
        fetched = n;
        int64_t none = -1;
        // Succeeds only while the value is still -1, so later batches and format changes leave the
        // first frame's time alone.
        trackStart_.compare_exchange_strong(none, startOfNextSamplesToConsumeTime_);
    }
    // Done after the ring's lock is released, so that formatting the text does not hold up the I/O
    // thread.
    if (VMRAudioLogging::collectStatistics())
        MasterClock::defaultClock().updateClock(stringWithFormat("%ld Rec", long(trackID_)), startOfNextSamplesToConsumeTime_,
                                                int32_t(inASBD_.mSampleRate));
    startOfNextSamplesToConsumeTime_ += fetched;
    return fetched;
}

void CAQTRecorder::convertFrames(uint32_t frames)
{
    const void* in[32];
    const uint32_t buffers = std::min<uint32_t>(audioConverterBufferList_->mNumberBuffers, 32);
    for (uint32_t b = 0; b < buffers; ++b)
        in[b] = audioConverterBufferList_->mBuffers[b].mData;
    if (encoder_) {
        encoder_->encode(in, int(frames));
        return;
    }
    void* out[1] = {outputBuffer_.data()};
    const int capacity = int(outputBuffer_.size() / outputBytesPerFrame_);
    const int produced = pcmConverter_->convert(in, int(frames), out, capacity);
    writePCM(outputBuffer_.constData(), int64_t(produced) * outputBytesPerFrame_, produced);
}

// Called when the queue has drained and before a format change. It brings out the frames that the
// encoder or the resampler still holds back, which would otherwise be missing at the end.
void CAQTRecorder::finishConversion()
{
    if (encoder_) {
        encoder_->finish();
    } else if (pcmConverter_) {
        void* out[1] = {outputBuffer_.data()};
        const int produced = pcmConverter_->flush(out, int(outputBuffer_.size() / outputBytesPerFrame_));
        writePCM(outputBuffer_.constData(), int64_t(produced) * outputBytesPerFrame_, produced);
    }
}

// The converter may take in frames without giving any out yet, hence the test. Each PCM frame is a
// sample of duration 1, while an encoded packet is one sample lasting packet.duration.
void CAQTRecorder::writePCM(const void* data, int64_t bytes, int64_t frames)
{
    if (frames > 0)
        appendSamples(data, bytes, 1, frames);
}

// A first packet at -1024 gives a lead-in of 1024, one at 0 gives none. Whether it is the first
// must be read before the append, which raises the count; if the append fails, the next packet
// takes its place.
void CAQTRecorder::writePacket(const EncodedAudioPacket& packet)
{
    // The encoder's priming comes before its first real frame: what of it opens the medium is
    // left out of the track's edit, so that the sound plays in time with the picture.
    const bool opensMedium = numberOfAudioPacketsWritten_ == 0;
    if (appendSamples(packet.data.constData(), packet.data.size(), packet.duration, 1) && opensMedium)
        leadIn_ = std::max<int64_t>(0, -packet.presentationTime);
}

bool CAQTRecorder::appendSamples(const void* data, int64_t bytes, int64_t durationPerSample, int64_t samples)
{
    // Checked here as well as in fetchQueued, because the encoder or converter can release sound
    // it took in before a preroll was required.
    if (!okToWriteMediaSamples_)
        return false;
    try {
        const int st = destination_.load()->addMediaSample(media_, data, bytes, durationPerSample, 0, descriptionIndex_, samples, 0);
        if (st != 0) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error adding single packet to Track %ld with size %ld, samples: %ld, Err: %ld",
                               long(trackID_), long(bytes), long(samples), long(st));
            reportFailure(VMRException(QStringLiteral("Audio"),
                                       stringWithFormat("Unable to write audio to track %ld, error %ld", long(trackID_), long(st))));
            return false;
        }
        haveWrittenSamples_ = true;
        // Counts successful appends, not frames: a whole PCM batch adds one. prerollingCompleted
        // needs only to see that it is no longer 0.
        ++numberOfAudioPacketsWritten_;
        return true;
    } catch (const VMRException& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error writing audio: %@. Byte size: %ld, numSamples: %ld", e.description(),
                           long(bytes), long(samples));
        reportFailure(e);
    }
    return false;
}

void CAQTRecorder::reportFailure(const VMRException& error)
{
    if (writeFailureReported_)
        return;
    // Never cleared again, so later failed appends are logged but not reported to the delegate.
    writeFailureReported_ = true;
    // What was written before is indexed now, not at the next checkpoint: a crash meanwhile
    // would lose it. This thread checkpoints the track at its next turn.
    if (MediaCheckpointer* checkpointer = checkpointer_)
        checkpointer->checkpointAtOnce();
    if (delegate_)
        delegate_->audioTrackWriterFailed(this, error);
}

void CAQTRecorder::reportOverruns()
{
    // The totals differ only when silence was added since the last report, and waiting for the
    // filling to end turns a long gap into one report. For example, 72000 lost frames at 48000 Hz
    // are reported as 1.5 s.
    const int64_t now = overruns_;
    // Told once a lost stretch has been filled in, with all it lost so far.
    if (lostFrames_ == lostFramesReported_ || fillingSilence_)
        return;
    overrunsReported_ = now;
    lostFramesReported_ = lostFrames_;
    const VMRException error(kSoundLost,
                             stringWithFormat("Audio track %ld lost %.1f s of sound (silence in its place): the writer fell behind",
                                              long(trackID_), double(lostFrames_) / inASBD_.mSampleRate));
    VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "%@", error.reason());
    if (delegate_)
        delegate_->audioTrackWriterFailed(this, error);
}

void CAQTRecorder::convertAudio()
{
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Audio converter is now running");
    converterIsIdling_ = false;
    for (;;) {
        try {
            // Parking happens without monitor_, which resetUsingNewInputFormat needs for its
            // exchange.
            if (resetting_) {
                converterIsIdling_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                continue;
            }
            converterIsIdling_ = false;
            bool drained = false;
            // Held from the fetch to the checkpoint, so a format change cannot replace the
            // converter or buffers in mid-batch. An exception releases it on the way out.
            std::unique_lock monitor(monitor_);
            const long n = fetchQueued(&drained);
            if (n > 0)
                convertFrames(uint32_t(n));
            // The last remainder is written before the checkpoint of this turn, so a pending
            // request covers it too.
            if (drained)
                finishConversion();
            reportOverruns();
            checkpoint(false);
            monitor.unlock();
            if (drained)
                break;
            // After a converted batch the next turn follows at once, which lets the thread catch
            // up with a backlog.
            if (n <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        } catch (const VMRException& e) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Internal failure while converting audio - %@", e.description());
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Audio converter is now stopped");
    // Cleared under the ring's lock, so it does not change in the middle of a store.
    std::lock_guard lock(converterThreadRunningLock_);
    converterThreadRunning_ = false;
}

// Runs on the converter thread each turn, and for the final call from outside. monitor_ is
// recursive because convertAudio already holds it here. Without a request, a call that is not
// final returns at once.
void CAQTRecorder::checkpoint(bool final)
{
    std::lock_guard lock(monitor_);
    if (!final && !performCheckpointNextWrite_)
        return;
    MediaCheckpointer* checkpointer = checkpointer_;
    if (haveWrittenSamples_) {
        try {
            // The returned value is handed back in at the next checkpoint, so each one carries on
            // from the one before.
            mediaStart_ = destination_.load()->checkPointMediaOnTrack(media_, track_, mediaStart_, final, leadIn_);
            // Skipped when the call above throws, so the samples stay marked as new for a later
            // checkpoint.
            haveWrittenSamples_ = false;
        } catch (const VMRException& e) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error performing checkpoint, %@", e.description());
        }
        if (checkpointer && performCheckpointNextWrite_) {
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Audio %@ was checkpointed", description());
            checkpointer->mediaFinishedCheckpointing(this, true);
        }
    } else {
        try {
            // With nothing new to index, the edits begun in the constructor must still be ended.
            // The query keeps a repeated final call from ending them twice.
            if (final && destination_.load()->mediaBeingEdited(media_))
                destination_.load()->endEdits(media_);
        } catch (const VMRException& e) {
            VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error performing checkpoint, %@", e.description());
        }
        // A request is answered even when nothing was written; false tells the checkpointer so.
        if (checkpointer && performCheckpointNextWrite_)
            checkpointer->mediaFinishedCheckpointing(this, false);
    }
    performCheckpointNextWrite_ = false;
}

void CAQTRecorder::setPaused(bool paused, int64_t frames)
{
    std::lock_guard lock(converterThreadRunningLock_);
    // A repeated pause would otherwise open a second cut while the first is still open.
    if (paused == paused_.load())
        return;
    paused_ = paused;
    // With storedEnd_ at 48000 and 480 frames still on their way, the cut starts at 48480; without
    // a count it starts at 48000.
    if (paused) {
        // The sound heard up to the pause is the take's, also what of it has not arrived yet.
        cuts_.push_back(Cut{storedEnd_ >= 0 ? storedEnd_ + std::max<int64_t>(0, frames) : Cut::kAtFirstStore, -1});
    } else if (!cuts_.empty() && cuts_.back().length < 0) {
        Cut& cut = cuts_.back();
        // For that cut, a resume with 96000 frames ends it at 144480. Without a count and with
        // storedEnd_ at 100000, its length is 51520. If the sound has not yet reached the cut's
        // start, the length is 0 rather than negative.
        if (frames >= 0)
            cut.length = frames;
        else
            cut.length = cut.from == Cut::kAtFirstStore ? 0 : std::max<int64_t>(0, storedEnd_ - cut.from);
    }
}

// Sound is still queued meanwhile, and fetchQueued drops it as it goes, so the ring does not fill
// up during the preroll.
void CAQTRecorder::prerollRequired()
{
    std::lock_guard lock(converterThreadRunningLock_);
    okToWriteMediaSamples_ = false;
}

void CAQTRecorder::prerollCompleted()
{
    VMR_LOG_AREA_VERBOSE(Application, kLoggingAudio, "%@ will now write audio samples", description());
    std::lock_guard lock(converterThreadRunningLock_);
    // Both values change under the lock that fetchQueued holds, so it never sees the permission
    // with an old boundary. If nothing has been stored yet, the boundary is -1 and holds back no
    // sound from 0 on.
    writeFrom_ = storedEnd_;
    okToWriteMediaSamples_ = true;
}

// Logs capacities, not how full they are; queueSize gives the frames waiting.
void CAQTRecorder::dump()
{
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Converter queue has space for %ld frames, %ld channels.", long(totalFrames_),
                      long(inASBD_.mChannelsPerFrame));
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "AudioCoverter Proc buffer has space for %ld frames, %ld channels",
                      long(kConverterFrames), long(inASBD_.mChannelsPerFrame));
}
