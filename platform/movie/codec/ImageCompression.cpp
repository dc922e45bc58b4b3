/*
 * Compresses and decompresses video frames one at a time, with results and tracking calls going
 * back through callbacks. CompressionSession checks a frame, converts and pads its pixels and
 * submits them to a codec object, whose samples return through onSample. A frame without a
 * duration waits for the next one or for completion. DecompressionSession matches decoded pictures
 * to their source data by sequence number. Both sessions keep a ring of pending frames to route
 * those calls. A multipass session runs two passes, each between beginPass and endPass, and
 * MultipassStorage carries frame records from the first to the second in a temporary file.
 */
#include "ImageCompression.h"

#include "CodecRegistry.h"
#include "PixelConverter.h"
#include "StandardPaths.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace icm {

namespace {

// Source frames a compression session may hold at once: the codec's own bound on frames inside
// the encoder, which is far beyond any lookahead x264 uses.
constexpr size_t kPendingSlots = 2048;

// Maps an exception to a status by its name; a name not listed here becomes codecErr. The choice
// matters later, because codecFailed stays silent towards the output callback for paramErr and
// reports the other codes.
OSStatus statusFor(const VMRException& e)
{
    if (e.name() == QLatin1String("CodecNotAvailable"))
        return Err::noCodecErr;
    if (e.name() == QLatin1String("InvalidArgument"))
        return Err::paramErr;
    return Err::codecErr;
}

// Rows of the planes of one image, copied (strides may differ).
void copyImage(const codec::ConstPixelPlanes& src, const codec::PixelPlanes& dst, codec::PixelFormat format, int width,
               int height)
{
    // Planes after the first are taken as half size in both directions, rounded up. A first plane
    // of 5 bytes by 5 rows is followed by planes of 3 bytes by 3 rows, so an odd last column or
    // row keeps its chroma.
    const int planes = codec::planeCount(format);
    for (int p = 0; p < planes; ++p) {
        const int rowBytes = p == 0 ? codec::minimumStride(format, width) : (codec::minimumStride(format, width) + 1) / 2;
        const int rows = p == 0 ? height : (height + 1) / 2;
        // Offsets are widened to qsizetype before multiplying, so a large image does not overflow
        // int. Bytes between the end of a row and the stride are left untouched in the
        // destination.
        for (int y = 0; y < rows; ++y)
            std::memcpy(dst.data[p] + qsizetype(y) * dst.stride[p], src.data[p] + qsizetype(y) * src.stride[p],
                        size_t(rowBytes));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MultipassStorage

OSStatus MultipassStorage::createWithTemporaryFile(std::shared_ptr<MultipassStorage>* storage)
{
    if (!storage)
        return Err::paramErr;
    // Cleared before anything can fail, so after an error the caller holds a null pointer and not
    // an earlier storage.
    storage->reset();
    QString dir;
    try {
        dir = StandardPaths::temporaryDirectory();
    } catch (const VMRException&) {
        return Err::ioErr;
    }
    // mkostemp writes the chosen name over the six X characters in this byte array. The path must
    // therefore be decoded from the array after the call, or the destructor would try to remove a
    // file that does not exist.
    QByteArray name = QFile::encodeName(QDir(dir).filePath(QStringLiteral("glimtra-multipass-XXXXXX")));
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return Err::ioErr;
    // From here the object owns the descriptor and the path, and its destructor closes and deletes
    // the file. The storage lives as long as the last shared pointer to it, which may be the
    // caller's or one inside session options.
    std::shared_ptr<MultipassStorage> s(new MultipassStorage);
    s->fd_ = fd;
    s->path_ = QFile::decodeName(name);
    *storage = std::move(s);
    return Err::noErr;
}

MultipassStorage::~MultipassStorage()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!path_.isEmpty())
        QFile::remove(path_);
}

// Appends the data at the end of the file and points the index entry for this time stamp and index
// at it. Setting the same key again does not overwrite the old bytes: they stay in the file
// unreferenced, and later reads find the new ones.
OSStatus MultipassStorage::setData(int64_t timeStamp, int index, const QByteArray& data)
{
    std::lock_guard lock(mutex_);
    // Entry keeps the size as 32 bits, so larger data is refused here rather than cut off in the
    // cast below.
    if (fd_ < 0 || data.size() > INT32_MAX)
        return Err::paramErr;
    qsizetype done = 0;
    while (done < data.size()) {
        // pwrite may store less than asked, so the loop goes on from what is done. The position is
        // computed from end_ and not from a file offset, and end_ moves only after success: a
        // write that fails halfway is overwritten by the next call.
        const ssize_t n = ::pwrite(fd_, data.constData() + done, size_t(data.size() - done), off_t(end_ + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err::ioErr;
        }
        done += n;
    }
    const std::pair<int64_t, int> key{timeStamp, index};
    // The count per time stamp grows only for a new key, so replacing an entry does not count it
    // twice. Indexes 0 and 1 at time 100 give a count of 2, while setting index 0 again leaves it
    // at 2.
    if (!entries_.contains(key))
        ++timeStamps_[timeStamp];
    entries_.insert(key, Entry{end_, int32_t(data.size())});
    end_ += data.size();
    return Err::noErr;
}

// Reads an entry back into a fresh array and assigns it to the caller only when complete, so a
// failed read leaves the caller's data as it was. An unknown key gives paramErr, an unreadable
// file ioErr.
OSStatus MultipassStorage::copyData(int64_t timeStamp, int index, QByteArray* data) const
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.constFind({timeStamp, index});
    if (!data || it == entries_.cend())
        return Err::paramErr;
    QByteArray out(it->size, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, size_t(out.size() - done), off_t(it->offset + done));
        // A result of zero means the file ends before the entry does. It counts as an error, since
        // retrying would loop forever.
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return Err::ioErr;
        }
        done += n;
    }
    *data = out;
    return Err::noErr;
}

// Encoding asks this in a pass that reads the storage, to refuse frames the first pass did not
// record.
bool MultipassStorage::hasTimeStamp(int64_t timeStamp) const
{
    std::lock_guard lock(mutex_);
    return timeStamps_.contains(timeStamp);
}

// Counts distinct time stamps, not entries: several indexes under one time count once.
int MultipassStorage::timeStampCount() const
{
    std::lock_guard lock(mutex_);
    return int(timeStamps_.size());
}

// ---------------------------------------------------------------------------------------------
// CompressionSessionOptions

std::unique_ptr<CompressionSessionOptions> CompressionSessionOptions::fromSettings(const VideoCompressionSettings& s)
{
    // Out-of-range settings are corrected here instead of refused, unlike in the setters: a
    // negative interval, bit rate or frame rate becomes 0, meaning not set, and quality is clamped
    // to the valid range.
    auto o = std::make_unique<CompressionSessionOptions>();
    o->temporal_ = true;
    o->reordering_ = s.allowFrameReordering;
    o->keyFrameInterval_ = s.keyFrameInterval > 0 ? s.keyFrameInterval : 0;
    o->quality_ = std::clamp(s.quality, 0, int(codec::kCodecQualityLossless));
    o->averageBitRate_ = s.averageBitRate > 0 ? s.averageBitRate : 0;
    o->expectedFrameRate_ = s.expectedFrameRate > 0 ? s.expectedFrameRate : 0;
    o->ycbcrMatrix_ = s.ycbcrMatrix;
    return o;
}

OSStatus CompressionSessionOptions::setAllowTemporalCompression(bool allow)
{
    temporal_ = allow;
    return Err::noErr;
}

OSStatus CompressionSessionOptions::setAllowFrameReordering(bool allow)
{
    reordering_ = allow;
    return Err::noErr;
}

OSStatus CompressionSessionOptions::setMaxKeyFrameInterval(int32_t interval)
{
    // Zero is accepted and passed on as it stands; only a negative interval is an error, and it
    // leaves the old value in place.
    if (interval < 0)
        return Err::paramErr;
    keyFrameInterval_ = interval;
    return Err::noErr;
}

OSStatus CompressionSessionOptions::setDurationsNeeded(bool needed)
{
    durationsNeeded_ = needed;
    return Err::noErr;
}

OSStatus CompressionSessionOptions::setAllowFrameTimeChanges(bool allow)
{
    frameTimeChanges_ = allow;
    return Err::noErr;
}

// Sets one option from raw bytes. The size must match the property's type exactly, and a value is
// checked before it is stored, so a refused call changes nothing. A null value is accepted for the
// multipass storage alone, where it removes the storage.
OSStatus CompressionSessionOptions::setProperty(codec::FourCC propertyClass, codec::FourCC propertyID, size_t size,
                                                const void* value)
{
    if (propertyClass != kOptionsPropertyClass || (!value && propertyID != Property::MultiPassStorage))
        return Err::paramErr;
    switch (propertyID) {
    case Property::MaxFrameDelayCount: {
        int32_t v;
        if (size != sizeof v)
            return Err::paramErr;
        // Copied bytewise because the caller's pointer carries no promise of alignment for the
        // type.
        std::memcpy(&v, value, sizeof v);
        // The lowest value accepted is -1; -2 and below are refused.
        if (v < -1)
            return Err::paramErr;
        maxFrameDelay_ = v;
        return Err::noErr;
    }
    case Property::AllowAsyncCompletion:
        if (size != 1)
            return Err::paramErr;
        // Any non-zero byte counts as true, and getProperty gives it back as exactly 1.
        asyncCompletion_ = *static_cast<const uint8_t*>(value) != 0;
        return Err::noErr;
    case Property::Quality: {
        int32_t v;
        if (size != sizeof v)
            return Err::paramErr;
        std::memcpy(&v, value, sizeof v);
        if (v < 0 || v > codec::kCodecQualityLossless)
            return Err::paramErr;
        quality_ = v;
        return Err::noErr;
    }
    case Property::ScalingMode: {
        codec::FourCC v;
        if (size != sizeof v)
            return Err::paramErr;
        std::memcpy(&v, value, sizeof v);
        // Our frames carry no aperture, so both stretching modes fill the frame; letterboxing and
        // trimming are not offered.
        if (v != ScalingMode::StretchProductionAperture && v != ScalingMode::StretchCleanAperture)
            return Err::paramErr;
        scalingMode_ = v;
        return Err::noErr;
    }
    case Property::MultiPassStorage:
        if (!value) {
            storage_.reset();
            return Err::noErr;
        }
        if (size != sizeof(std::shared_ptr<MultipassStorage>))
            return Err::paramErr;
        // The value points to a shared_ptr, not to the storage itself. Copying it makes these
        // options a co-owner, so the caller may let its own pointer go.
        storage_ = *static_cast<const std::shared_ptr<MultipassStorage>*>(value);
        return Err::noErr;
    default:
        return Err::paramErr;
    }
}

// The counterpart of setProperty, with the same exact size rule. For the multipass storage the
// destination must already be a constructed shared_ptr, since it is assigned to and lets go of
// what it held; raw memory will not do.
OSStatus CompressionSessionOptions::getProperty(codec::FourCC propertyClass, codec::FourCC propertyID, size_t size,
                                                void* value) const
{
    if (propertyClass != kOptionsPropertyClass || !value)
        return Err::paramErr;
    switch (propertyID) {
    case Property::MaxFrameDelayCount:
    case Property::Quality: {
        // These two properties share a branch because both are 32-bit integers.
        const int32_t v = propertyID == Property::Quality ? quality_ : maxFrameDelay_;
        if (size != sizeof v)
            return Err::paramErr;
        std::memcpy(value, &v, sizeof v);
        return Err::noErr;
    }
    case Property::AllowAsyncCompletion:
        if (size != 1)
            return Err::paramErr;
        *static_cast<uint8_t*>(value) = asyncCompletion_ ? 1 : 0;
        return Err::noErr;
    case Property::ScalingMode:
        if (size != sizeof scalingMode_)
            return Err::paramErr;
        std::memcpy(value, &scalingMode_, sizeof scalingMode_);
        return Err::noErr;
    case Property::MultiPassStorage:
        if (size != sizeof(std::shared_ptr<MultipassStorage>))
            return Err::paramErr;
        *static_cast<std::shared_ptr<MultipassStorage>*>(value) = storage_;
        return Err::noErr;
    default:
        return Err::paramErr;
    }
}

// ---------------------------------------------------------------------------------------------
// EncodedFrame

bool EncodedFrame::isSync() const
{
    return !(mediaSampleFlags & SampleFlag::NotSync);
}

// Hands out a copy, because the description itself is shared between the frames emitted while the
// configuration stays the same.
OSStatus EncodedFrame::getImageDescription(SampleDescription* description) const
{
    if (!description || !imageDescription)
        return Err::paramErr;
    *description = *imageDescription;
    return Err::noErr;
}

// ---------------------------------------------------------------------------------------------
// CompressionSession

struct CompressionSession::Impl {
    // The owning session, passed to the output callback. It stays valid when the caller moves its
    // unique_ptr, because the object itself does not move.
    CompressionSession* self = nullptr;
    int width = 0, height = 0;
    // The codec's frame: the session's size, padded to even where the codec needs it. The
    // padding repeats the last column and row; the description's clean aperture is the
    // session's size, which a player shows.
    int codedWidth = 0, codedHeight = 0;
    ImageBuffer padded;
    int32_t timeScale = 0;
    codec::FourCC codecType = 0;
    CompressionSessionOptions options;
    SourceFrameAttributes source;
    // Without source attributes the session takes frames in any format it can encode from, each
    // converted once, by the codec itself, to what the codec encodes; otherwise frames of another
    // format are converted to the source format first.
    bool anySourceFormat = false;
    // May change during the session: prepare switches it when the codec agrees to take a frame's
    // own format. Buffers are therefore checked against it before they are reused.
    codec::PixelFormat inputFormat = codec::PixelFormat::BGRA; // what the codec is fed
    EncodedFrameOutputRecord output;
    std::unique_ptr<VideoCompressionSession> codec;
    // What the latest output callback returned. It is kept for lastOutputStatus and does not stop
    // the encoding.
    OSStatus lastOutput = Err::noErr;
    QString lastError;
    int framesEncoded = 0;
    int framesEmitted = 0;
    // Time stamps must rise strictly above this. The starting value lets a first frame have a
    // negative time, and beginPass restores it so that the second pass can run through the same
    // times again.
    int64_t lastTimeStamp = INT64_MIN;
    // Duration of the last frame the codec accepted, used as a guess for a final frame that has
    // none.
    int64_t lastDuration = 0;

    // Source frames inside the codec, oldest first.
    struct Pending {
        int64_t displayTime = 0;
        int64_t duration = 0;
        SourceTrackingCallbackRecord tracking;
        void* refCon = nullptr;
        bool used = false;
        bool released = false;
    };
    std::array<Pending, kPendingSlots> pending{};
    // The ring's window starts at head and spans count slots, including slots in the middle that
    // are already free. Codecs that reorder frames finish them out of order, and such gaps leave
    // the window only when head reaches them.
    size_t head = 0, count = 0;
    int current = -1; // the slot of the frame being handed to the codec
    // Set by onSample when the codec returns the current frame's sample before encodeFrame has
    // returned. The slot must then stay in place, because submit still needs it and finishes it
    // afterwards.
    bool currentEmitted = false;

    // A frame without a duration waits here for the time stamp of the next one.
    ImageBuffer holdBuffer;
    // While this is set, holdBuffer holds the pixels of a frame the codec has not seen, and the
    // caller has already been told that its own buffer is free.
    bool held = false;
    int64_t heldTime = 0;
    bool heldForceKey = false;
    SourceTrackingCallbackRecord heldTracking;
    void* heldRefCon = nullptr;

    // Source frames of another format or size.
    std::unique_ptr<PixelConverter> converter;
    ImageBuffer converted;
    codec::PixelFormat convertFrom = codec::PixelFormat::BGRA;
    int convertWidth = 0, convertHeight = 0;

    // Multipass.
    bool multipass = false;
    bool passRunning = false;
    // Decides, through nextPassModes, which pass may begin next. It is never reset, so a session
    // has two passes and no more.
    int passesEnded = 0;
    uint32_t passModes = 0;

    // Image description, rebuilt when the codec's configuration or the gamma changes.
    double gamma = 0;
    std::shared_ptr<const SampleDescription> description;
    QByteArray descriptionExtensions;
    double descriptionGamma = -1;

    static void track(const SourceTrackingCallbackRecord& t, uint32_t flags, void* refCon)
    {
        if (t.callback)
            t.callback(t.refCon, flags, refCon);
    }

    // False only in the first pass of a multipass session, whose modes contain writing but not
    // output. Frames of that pass are finished without waiting for a sample.
    bool outputPass() const { return !multipass || (passModes & PassMode::OutputEncodedFrames); }

    // The fixed plan of passes: with none ended, write the storage; with one ended, read it and
    // output frames; after that 0, which means no further pass and which beginPass refuses.
    uint32_t nextPassModes() const
    {
        if (passesEnded == 0)
            return PassMode::WriteToMultiPassStorage;
        if (passesEnded == 1)
            return PassMode::OutputEncodedFrames | PassMode::ReadFromMultiPassStorage;
        return 0;
    }

    int addPending(int64_t time, int64_t duration, const SourceTrackingCallbackRecord& tracking, void* refCon,
                   bool released)
    {
        // Gaps count towards the limit too, so one old unfinished frame can fill the ring even
        // when most later ones are done.
        if (count == kPendingSlots)
            return -1;
        // The window wraps round the end of the array: with head 2046 and count 3, the next slot
        // is 2049 % 2048 = 1.
        const size_t slot = (head + count) % kPendingSlots;
        pending[slot] = Pending{time, duration, tracking, refCon, true, released};
        ++count;
        return int(slot);
    }

    // Finds the slot of the frame shown at this time, or -1. Within a pass the times rise
    // strictly, so at most one slot can match. Free slots are skipped because they keep their old
    // times.
    int findPending(int64_t time) const
    {
        for (size_t i = 0; i < count; ++i) {
            const size_t slot = (head + i) % kPendingSlots;
            if (pending[slot].used && pending[slot].displayTime == time)
                return int(slot);
        }
        return -1;
    }

    // The frame's last tracking call; the slot is free afterwards.
    void finish(int slot, uint32_t flags)
    {
        // Copied first and freed before the tracking call, so the callback sees a ring that no
        // longer contains this frame.
        Pending p = pending[size_t(slot)];
        pending[size_t(slot)].used = false;
        // Moves head past slots that are free. With slots 5, 6 and 7 in use, finishing 6 leaves
        // head at 5 and count at 3; finishing 5 then moves head to 7 and count to 1.
        while (count > 0 && !pending[head].used) {
            head = (head + 1) % kPendingSlots;
            --count;
        }
        // The release of the pixels is reported once: here if no earlier call said so, otherwise
        // not again.
        if (!p.released)
            flags |= SourceTracking::ReleasedPixelBuffer;
        track(p.tracking, flags | SourceTracking::LastCall, p.refCon);
    }

    // Ends the tracking of frames that produced no sample, oldest first. It belongs after the
    // codec has been completed, since a sample that came later would no longer find its slot.
    void dropAllPending()
    {
        while (count > 0) {
            if (pending[head].used)
                finish(int(head), SourceTracking::FrameWasDropped);
            else {
                head = (head + 1) % kPendingSlots;
                --count;
            }
        }
    }

    // Returns the cached description while the codec's extensions and the gamma are unchanged, so
    // frames share one object. A change builds a new object and leaves the old one intact for
    // frames already sent out.
    std::shared_ptr<const SampleDescription> imageDescription()
    {
        const QByteArray ext = codec->sampleDescriptionExtensions();
        if (description && ext == descriptionExtensions && gamma == descriptionGamma)
            return description;
        const VideoFormatDescription f = codec->formatDescription();
        SampleDescription d = SampleDescription::video(codecType, codedWidth, codedHeight, f.compressorName, f.depth);
        d.spatialQuality = uint32_t(f.spatialQuality);
        d.temporalQuality = uint32_t(f.temporalQuality);
        // Assigned before the clap and gama extensions are set, because the assignment replaces
        // the whole field. For a picture 639 wide in a coded frame of 640, the clean aperture gets
        // a horizontal offset of -1/2.
        d.extensions = ext;
        // The picture without the padding, centred offsets counted from the coded frame's centre.
        if (padding())
            d.setExtension(SampleDescription::clap(width, 1, height, 1, width - codedWidth, 2, height - codedHeight, 2));
        if (gamma > 0)
            d.setExtension(SampleDescription::gama(gamma));
        description = std::make_shared<const SampleDescription>(std::move(d));
        descriptionExtensions = ext;
        descriptionGamma = gamma;
        return description;
    }

    // Receives the codec's samples, either during encodeFrame, for this frame or an earlier one,
    // or during completeFrames. The pending slot supplies the display duration the caller gave; a
    // sample without a slot still goes out, with the codec's own duration and no tracking call.
    void onSample(const EncodedSample& s)
    {
        const int slot = findPending(s.displayTime);
        auto f = std::make_shared<EncodedFrame>();
        f->data = s.data;
        f->decodeTimeStamp = s.decodeTime;
        f->displayTimeStamp = s.displayTime;
        f->decodeDuration = s.duration;
        f->displayDuration = slot >= 0 ? pending[size_t(slot)].duration : s.duration;
        f->timeScale = timeScale;
        f->validTimeFlags = ValidTime::DisplayTimeStampIsValid | ValidTime::DisplayDurationIsValid
            | ValidTime::DecodeTimeStampIsValid | ValidTime::DecodeDurationIsValid | ValidTime::DisplayOffsetIsValid;
        f->mediaSampleFlags = s.sync ? 0 : SampleFlag::NotSync;
        f->imageDescription = imageDescription();
        // Counted before the callback, so a caller that asks for framesEmitted inside it finds
        // this frame included.
        ++framesEmitted;
        if (output.callback)
            lastOutput = output.callback(output.refCon, self, Err::noErr, f, nullptr);
        if (slot < 0)
            return;
        if (slot == current)
            currentEmitted = true;
        else
            finish(slot, SourceTracking::FrameWasEncoded);
    }

    // Keeps the reason for lastErrorText and tells the output callback with a null frame. A
    // paramErr is only returned, so the caller hears of it from the call itself.
    void codecFailed(const VMRException& e, OSStatus status)
    {
        lastError = e.reason();
        if (status != Err::paramErr && output.callback)
            lastOutput = output.callback(output.refCon, self, status, nullptr, nullptr);
    }

    // Hands one frame with a known duration to the codec.
    OSStatus submit(const codec::ConstPixelPlanes& planes, int64_t time, int64_t duration, bool forceKey,
                    const SourceTrackingCallbackRecord& tracking, void* refCon, bool released, bool repeat = false,
                    const std::vector<codec::ChangedArea>* changedAreas = nullptr)
    {
        // The slot must exist before the codec sees the frame, because onSample can run inside
        // encodeFrame and looks it up by time.
        const int slot = addPending(time, duration, tracking, refCon, released);
        if (slot < 0) {
            lastError = QStringLiteral("Too many frames inside the encoder");
            // The frame never got a slot, so finish cannot close it; the same last call is put
            // together by hand here.
            track(tracking, SourceTracking::FrameWasDropped | SourceTracking::LastCall
                      | (released ? 0 : SourceTracking::ReleasedPixelBuffer),
                  refCon);
            return Err::memFullErr;
        }
        current = slot;
        currentEmitted = false;
        bool accepted = false;
        try {
            accepted = codec->encodeFrame(planes, time, duration, forceKey, repeat, changedAreas);
        } catch (const VMRException& e) {
            current = -1;
            const OSStatus status = statusFor(e);
            // The sample may have gone out before the codec threw. The frame then counts as
            // encoded, although the call still returns an error.
            finish(slot, currentEmitted ? SourceTracking::FrameWasEncoded : SourceTracking::FrameWasDropped);
            codecFailed(e, status);
            return status;
        }
        current = -1;
        // A frame the codec declines without throwing is no error: the caller gets noErr and
        // learns of the drop through tracking. It does not change framesEncoded or lastDuration.
        if (!accepted) {
            finish(slot, SourceTracking::FrameWasDropped);
            return Err::noErr;
        }
        ++framesEncoded;
        lastDuration = duration;
        // In the writing pass the duration is stored under the frame's time. The entry's presence
        // is what matters later: encodeFrame in the reading pass checks that the time stamp is
        // known.
        if (multipass && (passModes & PassMode::WriteToMultiPassStorage)) {
            QByteArray record(reinterpret_cast<const char*>(&duration), sizeof duration);
            if (OSStatus s = options.multipassStorage()->setData(time, 0, record); s != Err::noErr) {
                lastError = QStringLiteral("Cannot write the multipass storage");
                return s;
            }
        }
        if (currentEmitted)
            finish(slot, SourceTracking::FrameWasEncoded);
        else if (!outputPass())
            finish(slot, 0); // this pass outputs nothing: the frame is done with
        else if (!pending[size_t(slot)].released) {
            // The codec keeps the frame for later but no longer needs the caller's pixels. The
            // release is reported now, and the flag keeps finish from reporting it again with the
            // last call.
            pending[size_t(slot)].released = true;
            track(tracking, SourceTracking::ReleasedPixelBuffer, refCon);
        }
        return Err::noErr;
    }

    // Sends the waiting frame on with the duration now known. The buffer counts as released
    // already, because encodeFrame said so when it copied the pixels. No repeat mark or changed
    // areas go along.
    OSStatus submitHeld(int64_t duration)
    {
        if (!held)
            return Err::noErr;
        // Cleared first, so that the frame is not submitted a second time, whatever the outcome
        // below.
        held = false;
        if (duration <= 0) {
            track(heldTracking, SourceTracking::FrameWasDropped | SourceTracking::LastCall, heldRefCon);
            return Err::noErr;
        }
        return submit(holdBuffer.planes(), heldTime, duration, heldForceKey, heldTracking, heldRefCon, true);
    }

    // How long the last frame without a duration is shown when nothing follows it.
    int64_t closingDuration() const
    {
        if (lastDuration > 0)
            return lastDuration;
        // Without an earlier duration, one frame at the expected rate is used, or at 30 per
        // second. A time scale of 600 gives 600 / 30 = 20; a time scale of 10 would round to 0 and
        // is raised to 1, since a duration must be positive.
        const double fps = options.expectedFrameRate() > 0 ? options.expectedFrameRate() : 30.0;
        return std::max<int64_t>(1, int64_t(double(timeScale) / fps + 0.5));
    }

    // The order matters: the waiting frame goes in first, the codec then emits what it still
    // holds, and only what is left after that is reported as dropped. An error from the codec
    // replaces the status of the waiting frame.
    OSStatus complete()
    {
        OSStatus status = submitHeld(closingDuration());
        try {
            codec->completeFrames();
        } catch (const VMRException& e) {
            status = statusFor(e);
            codecFailed(e, status);
        }
        dropAllPending();
        return status;
    }

    bool padding() const { return codedWidth != width || codedHeight != height; }

    // The pixels in the format the codec is fed and the codec's size: the session's picture
    // (prepare), padded by repeating its last column and row.
    bool prepareCoded(const SourceFrame& frame, bool keep, codec::ConstPixelPlanes* planes)
    {
        if (!padding())
            return prepare(frame, keep, planes);
        codec::ConstPixelPlanes picture;
        // The picture is prepared without keeping it, so holdBuffer serves only as the padded
        // target. This must come before the target is chosen, because prepare can change
        // inputFormat and the target has to match it.
        if (!prepare(frame, false, &picture))
            return false;
        ImageBuffer& target = keep ? holdBuffer : padded;
        if (target.isNull() || target.format() != inputFormat || target.width() != codedWidth || target.height() != codedHeight)
            target = ImageBuffer(inputFormat, codedWidth, codedHeight);
        const codec::PixelPlanes out = target.planes();
        copyImage(picture, out, inputFormat, width, height);
        if (codedWidth > width) {
            // The column after the last: a whole pixel, or the luma plane's last sample, or in
            // 4:2:2 the second luma of the last pair, whose chroma (made from one pixel only, or
            // not at all) is taken from the pair before.
            const int pair = (width - 1) / 2 * 4, before = std::max(0, pair - 4);
            for (int y = 0; y < height; ++y) {
                uint8_t* row = out.data[0] + qsizetype(y) * out.stride[0];
                switch (inputFormat) {
                case codec::PixelFormat::UYVY422:
                    // Bytes are U, Y, V, Y. With a width of 5, bytes 8 and 10 take the chroma of
                    // bytes 4 and 6, and byte 11 repeats the luma of byte 9.
                    row[pair] = row[before];
                    row[pair + 2] = row[before + 2];
                    row[pair + 3] = row[pair + 1];
                    break;
                case codec::PixelFormat::YUYV422:
                    // Bytes are Y, U, Y, V here, so chroma sits at the odd offsets and the
                    // repeated luma at offset 2.
                    row[pair + 1] = row[before + 1];
                    row[pair + 3] = row[before + 3];
                    row[pair + 2] = row[pair];
                    break;
                case codec::PixelFormat::YUV420P:
                    // The chroma planes need no extra column: copyImage rounds their width up, so
                    // 5 luma samples already have 3 chroma samples.
                    row[width] = row[width - 1];
                    break;
                default:
                    // The remaining formats are handled as four bytes per pixel, and the whole
                    // last pixel is copied.
                    std::memcpy(row + qsizetype(width) * 4, row + qsizetype(width - 1) * 4, 4);
                    break;
                }
            }
        }
        if (codedHeight > height) {
            // Chroma rows of 4:2:0 cover the padded row already.
            const int rowBytes = codec::minimumStride(inputFormat, codedWidth);
            for (int y = height; y < codedHeight; ++y)
                std::memcpy(out.data[0] + qsizetype(y) * out.stride[0], out.data[0] + qsizetype(height - 1) * out.stride[0],
                            size_t(rowBytes));
        }
        *planes = target.planes();
        return true;
    }

    // The pixels in the format the codec is fed and the session's size: the frame's own, or
    // converted.
    bool prepare(const SourceFrame& frame, bool keep, codec::ConstPixelPlanes* planes)
    {
        const bool sameSize = frame.width == width && frame.height == height;
        if (anySourceFormat && sameSize && frame.format != inputFormat) {
            try {
                // Tried only for a frame that already has the session's size. inputFormat follows
                // after the call succeeds, so if the codec refuses, the old format stays in force
                // and the frame is converted.
                codec->setSourceFormat(frame.format);
                inputFormat = frame.format;
            } catch (const VMRException&) {
                // The codec cannot take this format itself: converted below.
            }
        }
        // Worked out after the possible switch, so a format the codec has just accepted needs no
        // conversion.
        const bool same = frame.format == inputFormat && sameSize;
        // When keeping, the pixels must outlive this call and go to holdBuffer. Otherwise the
        // planes may point straight into the caller's frame, which then has to stay valid until
        // submit returns.
        if (keep && (holdBuffer.isNull() || holdBuffer.format() != inputFormat))
            holdBuffer = ImageBuffer(inputFormat, width, height);
        if (same) {
            if (keep) {
                copyImage(frame.planes, holdBuffer.planes(), inputFormat, width, height);
                *planes = holdBuffer.planes();
            } else {
                *planes = frame.planes;
            }
            return true;
        }
        try {
            if (!converter || convertFrom != frame.format || convertWidth != frame.width
                || convertHeight != frame.height) {
                converter = std::make_unique<PixelConverter>(frame.format, frame.width, frame.height, inputFormat,
                                                             width, height, options.ycbcrMatrix());
                convertFrom = frame.format;
                convertWidth = frame.width;
                convertHeight = frame.height;
            }
            if (!keep && (converted.isNull() || converted.format() != inputFormat))
                converted = ImageBuffer(inputFormat, width, height);
            ImageBuffer& target = keep ? holdBuffer : converted;
            converter->convert(frame.planes, target.planes());
            *planes = target.planes();
            return true;
        } catch (const VMRException& e) {
            lastError = e.reason();
            return false;
        }
    }
};

CompressionSession::CompressionSession() : d(std::make_unique<Impl>()) {}

// Ends tracking for the waiting frame and the pending ones as dropped, so their owners still get a
// last call. The codec is not asked to finish, so a caller that wants the remaining frames has to
// call completeFrames or endPass first.
CompressionSession::~CompressionSession()
{
    if (d->held) {
        d->held = false;
        Impl::track(d->heldTracking, SourceTracking::FrameWasDropped | SourceTracking::LastCall, d->heldRefCon);
    }
    d->dropAllPending();
}

// Checks the arguments, builds the session and its codec, and hands the session over only when all
// of it worked; on failure the caller's pointer is null. The options are copied, so later changes
// to the caller's object have no effect, but a multipass storage in them stays shared.
OSStatus CompressionSession::create(int width, int height, codec::FourCC codecType, int32_t timeScale,
                                    const CompressionSessionOptions* options,
                                    const SourceFrameAttributes* sourceAttributes,
                                    const EncodedFrameOutputRecord& output,
                                    std::unique_ptr<CompressionSession>* session, QString* errorText)
{
    if (!session)
        return Err::paramErr;
    session->reset();
    auto fail = [&](OSStatus status, const QString& text) {
        if (errorText)
            *errorText = text;
        return status;
    };
    if (width <= 0 || height <= 0 || timeScale <= 0)
        return fail(Err::paramErr, stringWithFormat("Bad session size %dx%d or time scale %d", width, height, timeScale));
    if (!CodecRegistry::canCompress(codecType))
        return fail(Err::noCodecErr, stringWithFormat("No compressor for '%@'", codec::fourCCString(codecType)));

    std::unique_ptr<CompressionSession> s(new CompressionSession);
    Impl& d = *s->d;
    d.self = s.get();
    d.width = width;
    d.height = height;
    d.codedWidth = width;
    d.codedHeight = height;
    // Starts from the session's size and lets the codec enlarge it. The codec is configured with
    // the coded size, while width() and height() go on reporting the caller's.
    VideoCompressionSession::codedSize(codecType, &d.codedWidth, &d.codedHeight);
    d.timeScale = timeScale;
    d.codecType = codecType;
    if (options)
        d.options = *options;
    if (sourceAttributes)
        d.source = *sourceAttributes;
    // Judged by whether attributes were passed at all, not by what they contain. Passing them
    // fixes the source format, and frames in another format are then converted.
    d.anySourceFormat = !sourceAttributes;
    d.inputFormat = d.source.format;
    // The size counts only as a pair: if either side is unset, both are taken from the session.
    if (d.source.width <= 0 || d.source.height <= 0) {
        d.source.width = width;
        d.source.height = height;
    }
    d.output = output;

    VideoCompressionSettings c;
    c.width = d.codedWidth;
    c.height = d.codedHeight;
    c.sourceFormat = d.source.format;
    c.codec = codecType;
    c.quality = d.options.quality();
    c.averageBitRate = d.options.averageBitRate();
    const bool temporal = d.options.allowTemporalCompression();
    // Without temporal compression a key frame interval of 1 makes each frame a key frame, and
    // reordering is turned off whatever the option says.
    c.keyFrameInterval = temporal ? d.options.maxKeyFrameInterval() : 1;
    c.allowFrameReordering = temporal && d.options.allowFrameReordering();
    c.timeScale = timeScale;
    if (d.options.expectedFrameRate() > 0)
        c.expectedFrameRate = d.options.expectedFrameRate();
    c.multipass = d.options.multipassStorage() != nullptr;
    c.maxFrameDelay = d.options.maxFrameDelayCount();
    c.ycbcrMatrix = d.options.ycbcrMatrix();
    try {
        // The callback keeps a plain pointer to Impl. That holds because Impl lives on the heap
        // behind the session, so moving the unique_ptr to the caller does not change its address.
        d.codec = std::make_unique<VideoCompressionSession>(
            c, [impl = &d](const EncodedSample& sample) { impl->onSample(sample); });
    } catch (const VMRException& e) {
        return fail(statusFor(e), e.reason());
    }
    // Storage in the options is a request for multipass; the codec's answer decides. If it says
    // no, the session works in a single pass.
    d.multipass = d.codec->supportsMultipass();
    if (d.anySourceFormat && d.codec->takesFourTwoTwoFrames())
        d.source.formats = {codec::PixelFormat::UYVY422, codec::PixelFormat::BGRA};
    *session = std::move(s);
    return Err::noErr;
}

// Takes one frame, in strictly rising display order. Checks come first, then the waiting frame is
// sent, then this frame's pixels are prepared, and at last it is submitted or, without a duration,
// held. A refusal by the checks leaves the waiting frame in place.
OSStatus CompressionSession::encodeFrame(const SourceFrame& frame, int64_t displayTimeStamp, int64_t displayDuration,
                                         uint32_t validTimeFlags, const FrameOptions* frameOptions,
                                         const SourceTrackingCallbackRecord* tracking, void* sourceFrameRefCon)
{
    const bool durationValid = validTimeFlags & ValidTime::DisplayDurationIsValid;
    if (!(validTimeFlags & ValidTime::DisplayTimeStampIsValid) || (durationValid && displayDuration <= 0)
        || !frame.planes.data[0] || frame.width <= 0 || frame.height <= 0) {
        d->lastError = QStringLiteral("A frame needs pixels, a display time and, when given, a positive duration");
        return Err::paramErr;
    }
    // Equal times are refused too, because pending frames are found again by their time.
    if (displayTimeStamp <= d->lastTimeStamp) {
        d->lastError = stringWithFormat("Display time %lld does not follow %lld", (long long)displayTimeStamp,
                                        (long long)d->lastTimeStamp);
        return Err::paramErr;
    }
    if (d->multipass) {
        if (!d->passRunning) {
            d->lastError = QStringLiteral("Frames of a multipass session belong inside a pass");
            return Err::paramErr;
        }
        if ((d->passModes & PassMode::ReadFromMultiPassStorage)
            && !d->options.multipassStorage()->hasTimeStamp(displayTimeStamp)) {
            d->lastError = stringWithFormat("Frame %lld was not in the first pass", (long long)displayTimeStamp);
            return Err::paramErr;
        }
    }
    // The gamma stays in force: a frame that gives none keeps the last one, and a new value leads
    // to a new description.
    if (frame.gamma > 0)
        d->gamma = frame.gamma;
    const SourceTrackingCallbackRecord track = tracking ? *tracking : SourceTrackingCallbackRecord{};
    const bool forceKey = frameOptions && frameOptions->forceKeyFrame;
    // A repeat follows the frame before it directly, not a frame that waited for its duration.
    const bool repeat = frameOptions && frameOptions->repeatsPreviousFrame && !d->held;
    const bool heldBefore = d->held;

    // The waiting frame ends where this one starts; it goes first, from the hold buffer, before
    // that buffer takes this frame.
    if (d->held) {
        // The waiting frame's duration is the distance between the two times: held at 100 with
        // this frame at 140, it lasts 40. Sending it first also matters for the format, since
        // preparing this frame may switch what the codec takes.
        if (OSStatus s = d->submitHeld(displayTimeStamp - d->heldTime); s != Err::noErr)
            return s;
    }
    codec::ConstPixelPlanes planes;
    if (!d->prepareCoded(frame, !durationValid, &planes))
        return Err::paramErr;
    // Moved on only once the pixels are ready, so after a failed conversion the same time stamp
    // can be given again.
    d->lastTimeStamp = displayTimeStamp;
    // Changed areas speak of the pixels as given: a frame converted, stretched or padded here is
    // all new.
    const bool asGiven = frame.format == d->inputFormat && frame.width == d->width && frame.height == d->height && !d->padding();
    // The areas are also left out after a frame that waited, and they are not kept for a frame
    // that starts to wait.
    const bool changesKnown = frameOptions && asGiven && !heldBefore;
    const std::vector<codec::ChangedArea>* changedAreas = changesKnown ? frameOptions->changedAreas : nullptr;
    if (durationValid)
        return d->submit(planes, displayTimeStamp, displayDuration, forceKey, track, sourceFrameRefCon, false, repeat,
                         changedAreas);
    d->held = true;
    d->heldTime = displayTimeStamp;
    d->heldForceKey = forceKey;
    d->heldTracking = track;
    d->heldRefCon = sourceFrameRefCon;
    // The pixels are copied, so the caller may reuse its buffer at once. The last tracking call
    // follows when the frame is submitted and finished, or dropped.
    Impl::track(track, SourceTracking::ReleasedPixelBuffer | SourceTracking::CopiedPixelBuffer, sourceFrameRefCon);
    return Err::noErr;
}

// The arguments are ignored: whatever time is given, all frames are completed, including the one
// waiting for its duration.
OSStatus CompressionSession::completeFrames(bool, int64_t, int64_t)
{
    return d->complete();
}

int CompressionSession::width() const
{
    return d->width;
}

int CompressionSession::height() const
{
    return d->height;
}

int32_t CompressionSession::timeScale() const
{
    return d->timeScale;
}

codec::FourCC CompressionSession::codecType() const
{
    return d->codecType;
}

SourceFrameAttributes CompressionSession::sourcePixelBufferAttributes() const
{
    return d->source;
}

const CompressionSessionOptions& CompressionSession::options() const
{
    return d->options;
}

SampleDescription CompressionSession::imageDescription() const
{
    return *d->imageDescription();
}

OSStatus CompressionSession::lastOutputStatus() const
{
    return d->lastOutput;
}

QString CompressionSession::lastErrorText() const
{
    return d->lastError;
}

int CompressionSession::framesEncoded() const
{
    return d->framesEncoded;
}

int CompressionSession::framesEmitted() const
{
    return d->framesEmitted;
}

// Also tells the modes of the pass that should begin next, which is 0 when both passes are done or
// the codec has no multipass.
bool CompressionSession::supportsMultiPassEncoding(uint32_t, uint32_t* passModeFlags) const
{
    if (passModeFlags)
        *passModeFlags = d->multipass ? d->nextPassModes() : 0;
    return d->multipass;
}

OSStatus CompressionSession::beginPass(uint32_t passModeFlags, uint32_t)
{
    // The modes must equal the planned ones exactly. The first pass can begin only with the write
    // mode, the second only with output and read together.
    if (!d->multipass || d->passRunning || passModeFlags == 0 || passModeFlags != d->nextPassModes()) {
        d->lastError = stringWithFormat("No pass with modes %u can begin now", passModeFlags);
        return Err::paramErr;
    }
    try {
        d->codec->beginPass();
    } catch (const VMRException& e) {
        d->lastError = e.reason();
        return statusFor(e);
    }
    // Set only after the codec has begun its pass, so when that throws the session is unchanged
    // and beginPass can be called again.
    d->passRunning = true;
    d->passModes = passModeFlags;
    d->lastTimeStamp = INT64_MIN;
    // Forgotten between passes, so that the second does not start with a duration left over from
    // the first.
    d->lastDuration = 0;
    return Err::noErr;
}

// Completes the frames before the codec ends its pass, so that the last ones still belong to it.
// The pass counts as ended even when something failed; the first error is returned, while
// lastErrorText shows the latest.
OSStatus CompressionSession::endPass()
{
    if (!d->passRunning) {
        d->lastError = QStringLiteral("No pass is running");
        return Err::paramErr;
    }
    OSStatus status = d->complete();
    try {
        d->codec->endPass();
    } catch (const VMRException& e) {
        d->lastError = e.reason();
        if (status == Err::noErr)
            status = statusFor(e);
    }
    d->passRunning = false;
    ++d->passesEnded;
    return status;
}

// There is no work to do here, so it reports being done at once and gives the modes for the next
// beginPass. After the second pass these are 0, which tells the caller to stop.
OSStatus CompressionSession::processBetweenPasses(uint32_t, bool* interpassProcessingDone, uint32_t* passModeFlags)
{
    if (!d->multipass || d->passRunning || d->passesEnded == 0 || !interpassProcessingDone || !passModeFlags) {
        d->lastError = QStringLiteral("Nothing to do between passes now");
        return Err::paramErr;
    }
    *interpassProcessingDone = true;
    *passModeFlags = d->nextPassModes();
    return Err::noErr;
}

// ---------------------------------------------------------------------------------------------
// DecompressionSession

struct DecompressionSession::Impl {
    DestinationAttributes destination;
    DecompressionTrackingCallbackRecord tracking;
    std::unique_ptr<VideoDecompressionSession> codec;
    QString lastError;
    int framesDecoded = 0;
    // The codec gets these numbers instead of the caller's times, so a decoded picture finds its
    // source data even when the caller's times repeat or are absent.
    int64_t sequence = 0; // the codec's time stamps: frame numbers in decode order
    bool nextIsFirst = true;

    struct Pending {
        int64_t sequence = 0;
        int64_t displayTime = 0;
        int64_t duration = 0;
        uint32_t validTimeFlags = 0;
        void* refCon = nullptr;
        bool used = false;
    };
    std::array<Pending, kPendingSlots> pending{};
    size_t head = 0, count = 0;
    // The slot whose data is being decoded, or -1 outside decodeSample. It tells onFrame whether
    // the picture belongs to the data just given or to earlier data.
    int current = -1;
    bool currentEmitted = false;

    void call(OSStatus status, uint32_t flags, const DecodedFrame* image, const Pending& p) const
    {
        if (tracking.callback)
            tracking.callback(tracking.refCon, status, flags, image, p.displayTime, p.duration, p.validTimeFlags,
                              nullptr, p.refCon);
    }

    // Frees a slot and moves head past free ones, as in the compression session. The tracking call
    // is left to the caller, which therefore copies the entry first.
    void release(int slot)
    {
        pending[size_t(slot)].used = false;
        while (count > 0 && !pending[head].used) {
            head = (head + 1) % kPendingSlots;
            --count;
        }
    }

    // Called by the codec for a picture that is ready. The display time it carries is the sequence
    // number given to decodeSample; the caller's own times come from the matching slot. A picture
    // with no slot is discarded.
    void onFrame(const DecodedFrame& f)
    {
        int slot = -1;
        for (size_t i = 0; i < count; ++i) {
            const size_t s = (head + i) % kPendingSlots;
            if (pending[s].used && pending[s].sequence == f.displayTime) {
                slot = int(s);
                break;
            }
        }
        if (slot < 0)
            return;
        ++framesDecoded;
        const Pending p = pending[size_t(slot)];
        uint32_t flags = DecompressionTracking::EmittingFrame | DecompressionTracking::FrameDecoded
            | DecompressionTracking::LastCall;
        // For the current data this one call also reports the release. Data of an earlier call has
        // had its release reported when that decodeFrame returned.
        if (slot == current) {
            flags |= DecompressionTracking::ReleaseSourceData;
            currentEmitted = true;
        }
        release(slot);
        call(Err::noErr, flags, &f, p);
    }

    void dropAllPending()
    {
        while (count > 0) {
            // Copied before release, because the callback needs the times and refCon of a slot
            // that is by then free.
            const Pending p = pending[head];
            if (p.used) {
                release(int(head));
                call(Err::noErr, DecompressionTracking::FrameDropped | DecompressionTracking::LastCall, nullptr, p);
            } else {
                head = (head + 1) % kPendingSlots;
                --count;
            }
        }
    }
};

DecompressionSession::DecompressionSession() : d(std::make_unique<Impl>()) {}

DecompressionSession::~DecompressionSession()
{
    d->dropAllPending();
}

OSStatus DecompressionSession::create(const SampleDescription& imageDescription,
                                      const DestinationAttributes& destination,
                                      const DecompressionTrackingCallbackRecord& tracking,
                                      std::unique_ptr<DecompressionSession>* session, QString* errorText)
{
    if (!session)
        return Err::paramErr;
    session->reset();
    std::unique_ptr<DecompressionSession> s(new DecompressionSession);
    Impl& d = *s->d;
    d.destination = destination;
    // If either side is unset, the picture keeps the size given by the description.
    if (d.destination.width <= 0 || d.destination.height <= 0) {
        d.destination.width = imageDescription.width;
        d.destination.height = imageDescription.height;
    }
    d.tracking = tracking;
    VideoDecompressionSettings c = VideoDecompressionSettings::forDescription(imageDescription, d.destination.format);
    c.outputWidth = d.destination.width;
    c.outputHeight = d.destination.height;
    try {
        // As in the compression session, the captured pointer stays good because Impl does not
        // move when the session is handed over.
        d.codec = std::make_unique<VideoDecompressionSession>(c, [impl = &d](const DecodedFrame& f) { impl->onFrame(f); });
    } catch (const VMRException& e) {
        if (errorText)
            *errorText = e.reason();
        return statusFor(e);
    }
    *session = std::move(s);
    return Err::noErr;
}

// Decodes one piece of data, given in decode order. Pictures may come out during this call, for
// this data or for earlier data, or in a later call. On a decoding error the data is reported as
// dropped, unless its picture was already delivered.
OSStatus DecompressionSession::decodeFrame(const uint8_t* data, qsizetype size, const DecompressionFrameOptions* options,
                                           const FrameTimeRecord* frameTime, void* sourceFrameRefCon)
{
    if (!data || size <= 0) {
        d->lastError = QStringLiteral("No data to decompress");
        return Err::paramErr;
    }
    if (d->count == kPendingSlots) {
        d->lastError = QStringLiteral("Too many frames inside the decoder");
        return Err::memFullErr;
    }
    const int64_t seq = d->sequence++;
    Impl::Pending p;
    p.sequence = seq;
    // Without times from the caller, the sequence number serves as the display time, so the
    // tracking calls still show a rising order.
    p.displayTime = frameTime ? frameTime->value : seq;
    p.duration = frameTime ? frameTime->duration : 0;
    p.validTimeFlags = ValidTime::DisplayTimeStampIsValid | (p.duration > 0 ? ValidTime::DisplayDurationIsValid : 0);
    p.refCon = sourceFrameRefCon;
    p.used = true;
    const size_t slot = (d->head + d->count) % kPendingSlots;
    // The ring gets a copy; the local p remains for the tracking calls below, when the slot may
    // already have been freed.
    d->pending[slot] = p;
    ++d->count;

    // What the caller says about sync wins. Otherwise only the first data after creation or after
    // setNonScheduledDisplayTime is taken as a sync sample.
    const bool sync = options && options->sync ? *options->sync : d->nextIsFirst;
    d->nextIsFirst = false;
    d->current = int(slot);
    d->currentEmitted = false;
    try {
        d->codec->decodeSample(data, size, seq, seq, 1, sync, true);
    } catch (const VMRException& e) {
        d->current = -1;
        d->lastError = e.reason();
        // If the picture had come out before the error, its last call has been made and the slot
        // is free; a second last call would break the tracking.
        if (!d->currentEmitted) {
            d->release(int(slot));
            d->call(Err::codecBadDataErr,
                    DecompressionTracking::ReleaseSourceData | DecompressionTracking::FrameDropped
                        | DecompressionTracking::LastCall,
                    nullptr, p);
        }
        return Err::codecBadDataErr;
    }
    d->current = -1;
    // No picture yet: the data is released but the frame stays pending, and its last call comes
    // from onFrame or dropAllPending.
    if (!d->currentEmitted)
        d->call(Err::noErr, DecompressionTracking::ReleaseSourceData, nullptr, p);
    return Err::noErr;
}

// Empties the decoder, whatever the arguments say. Pictures that flush brings out are delivered as
// usual, and the rest are then reported as dropped, even if flushing failed. The next data counts
// as a sync sample unless the caller says otherwise.
OSStatus DecompressionSession::setNonScheduledDisplayTime(int64_t, int32_t, uint32_t)
{
    OSStatus status = Err::noErr;
    try {
        d->codec->flush();
    } catch (const VMRException& e) {
        d->lastError = e.reason();
        status = Err::codecBadDataErr;
    }
    d->dropAllPending();
    d->nextIsFirst = true;
    return status;
}

DestinationAttributes DecompressionSession::destinationAttributes() const
{
    return d->destination;
}

int DecompressionSession::framesDecoded() const
{
    return d->framesDecoded;
}

QString DecompressionSession::lastErrorText() const
{
    return d->lastError;
}

} // namespace icm
