#pragma once
// An image compression manager over the codec layer, shaped for callers written against
// compression and decompression sessions: session options set property by property, encoded
// frames that carry their time stamps, sample flags and image description, source-frame tracking
// calls, multipass encoding with its storage in a temporary file, and decompression sessions that
// hand every decoded frame to one tracking callback.
//
// Threads: one thread drives a session at a time. Callbacks run on that thread, from inside
// encodeFrame(), completeFrames() and endPass() (compression) or decodeFrame() and
// setNonScheduledDisplayTime() (decompression). Encoded frames never change once made; hold one
// (a copy of its shared_ptr) on any thread for as long as needed.
//
// Failures come back as statuses (icm::Err, the classic numbers); the codec's own text of the
// last failure is kept by each session (lastErrorText()).

#include "CodecTypes.h"
#include "SampleDescription.h"
#include "VideoCompressionSession.h"
#include "VideoDecompressionSession.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace icm {

using OSStatus = int32_t;

namespace Err {
constexpr OSStatus noErr = 0;
constexpr OSStatus ioErr = -36;
constexpr OSStatus paramErr = -50;
constexpr OSStatus memFullErr = -108;
constexpr OSStatus codecErr = -8960;      // the codec failed
constexpr OSStatus noCodecErr = -8961;    // no codec for that type
constexpr OSStatus codecUnimpErr = -8962; // the codec cannot do what was asked
constexpr OSStatus codecBadDataErr = -8969;
} // namespace Err

// Flags of source-frame tracking calls.
namespace SourceTracking {
constexpr uint32_t LastCall = 1u << 0;            // no more calls for this frame
constexpr uint32_t ReleasedPixelBuffer = 1u << 1; // the session no longer reads the source pixels
constexpr uint32_t FrameWasEncoded = 1u << 2;
constexpr uint32_t FrameWasDropped = 1u << 3;
constexpr uint32_t FrameWasMerged = 1u << 4;
constexpr uint32_t FrameTimeWasChanged = 1u << 5;
constexpr uint32_t CopiedPixelBuffer = 1u << 6; // the session took a copy of the pixels
} // namespace SourceTracking

// Which times of a frame are known.
namespace ValidTime {
constexpr uint32_t DisplayTimeStampIsValid = 1u << 0;
constexpr uint32_t DisplayDurationIsValid = 1u << 1;
constexpr uint32_t DecodeTimeStampIsValid = 1u << 2;
constexpr uint32_t DecodeDurationIsValid = 1u << 3;
constexpr uint32_t DisplayOffsetIsValid = 1u << 4;
} // namespace ValidTime

// What one pass of a multipass encoding does.
namespace PassMode {
constexpr uint32_t OutputEncodedFrames = 1u << 0;
constexpr uint32_t NoSourceFrames = 1u << 1;
constexpr uint32_t WriteToMultiPassStorage = 1u << 2;
constexpr uint32_t ReadFromMultiPassStorage = 1u << 3;
constexpr uint32_t NotReadyToOutputEncodedFrames = 1u << 4;
} // namespace PassMode

// Flags of decompression tracking calls.
namespace DecompressionTracking {
constexpr uint32_t LastCall = 1u << 0;
constexpr uint32_t ReleaseSourceData = 1u << 1; // the compressed bytes are no longer read
constexpr uint32_t EmittingFrame = 1u << 2;     // the call carries the decoded image
constexpr uint32_t FrameDecoded = 1u << 3;
constexpr uint32_t FrameDropped = 1u << 4;
constexpr uint32_t FrameNeedsRequeueing = 1u << 5;
} // namespace DecompressionTracking

// Flags of a frame time record.
namespace FrameTimeFlag {
constexpr int32_t HasVirtualStartTimeAndDuration = 1 << 0;
constexpr int32_t AlreadyDecoded = 1 << 1;
constexpr int32_t IsNonScheduledDisplayTime = 1 << 2;
constexpr int32_t HasDecodeTime = 1 << 3;
} // namespace FrameTimeFlag

// Compression session option properties (class 'icso') and scaling modes.
constexpr codec::FourCC kOptionsPropertyClass = codec::fourCC("icso");
namespace Property {
constexpr codec::FourCC MaxFrameDelayCount = codec::fourCC("cwin");   // int32_t; -1 = no limit
constexpr codec::FourCC AllowAsyncCompletion = codec::fourCC("asok"); // 1-byte Boolean
constexpr codec::FourCC Quality = codec::fourCC("qual");              // int32_t, 0..1024
constexpr codec::FourCC ScalingMode = codec::fourCC("scam");          // four-character code
constexpr codec::FourCC MultiPassStorage = codec::fourCC("imps");     // std::shared_ptr<MultipassStorage>
} // namespace Property
namespace ScalingMode {
constexpr codec::FourCC StretchProductionAperture = codec::fourCC("sp2p");
constexpr codec::FourCC StretchCleanAperture = codec::fourCC("sp2c");
constexpr codec::FourCC Letterbox = codec::fourCC("lett");
constexpr codec::FourCC Trim = codec::fourCC("trim");
} // namespace ScalingMode

// The timing of one frame handed to a decompression session. The size is kept for callers that
// check it; frame numbers and flags travel with the frame.
struct FrameTimeRecord {
    int64_t value = 0; // display time
    int32_t scale = 0;
    const void* base = nullptr; // the time base the value was read from, if any
    int32_t duration = 0;
    int32_t rate = 0x10000; // 16.16
    int32_t recordSize = 56;
    int32_t frameNumber = 0;
    int32_t flags = 0; // FrameTimeFlag
    int64_t virtualStartTime = 0;
    int32_t virtualDuration = 0;
    int64_t decodeTime = 0;
};

// Data that a multipass encoding keeps between its passes, by time stamp and index, in a file of
// the user's private temporary folder that goes with the storage. Thread-safe.
class MultipassStorage {
public:
    static OSStatus createWithTemporaryFile(std::shared_ptr<MultipassStorage>* storage);
    ~MultipassStorage(); // removes the file
    MultipassStorage(const MultipassStorage&) = delete;
    MultipassStorage& operator=(const MultipassStorage&) = delete;

    QString path() const { return path_; }
    OSStatus setData(int64_t timeStamp, int index, const QByteArray& data);
    // paramErr when nothing is stored there.
    OSStatus copyData(int64_t timeStamp, int index, QByteArray* data) const;
    bool hasTimeStamp(int64_t timeStamp) const;
    int timeStampCount() const;

private:
    MultipassStorage() = default;
    struct Entry {
        int64_t offset = 0;
        int32_t size = 0;
    };
    mutable std::mutex mutex_;
    QString path_;
    int fd_ = -1;
    int64_t end_ = 0;
    QMap<std::pair<int64_t, int>, Entry> entries_;
    QMap<int64_t, int> timeStamps_;
};

// Options of a compression session. Defaults: key frames only, no reordering, no limits, normal
// quality, stretching to the production aperture, no multipass storage. Two are kept for callers
// that read them back without changing what the codec does: the frame delay count (x264's own
// lookahead decides how many frames it holds) and asynchronous completion (frames always come out
// on the thread that drives the session).
class CompressionSessionOptions {
public:
    CompressionSessionOptions() = default;
    // The options that settings of the standard compression component stand for (codec
    // excepted: the session takes it as an argument).
    static std::unique_ptr<CompressionSessionOptions> fromSettings(const VideoCompressionSettings& settings);

    OSStatus setAllowTemporalCompression(bool allow);
    bool allowTemporalCompression() const { return temporal_; }
    OSStatus setAllowFrameReordering(bool allow);
    bool allowFrameReordering() const { return reordering_; }
    // Most frames from one key frame to the next; 0 leaves it to the codec. paramErr when negative.
    OSStatus setMaxKeyFrameInterval(int32_t interval);
    int32_t maxKeyFrameInterval() const { return keyFrameInterval_; }
    OSStatus setDurationsNeeded(bool needed);
    bool durationsNeeded() const { return durationsNeeded_; }
    OSStatus setAllowFrameTimeChanges(bool allow);
    bool allowFrameTimeChanges() const { return frameTimeChanges_; }

    // The properties of class kOptionsPropertyClass (Property::*), each of its exact size.
    // paramErr for another class, an unknown property, a wrong size or a value out of range
    // (scaling modes: the two stretching ones; quality 0..1024).
    OSStatus setProperty(codec::FourCC propertyClass, codec::FourCC propertyID, size_t size, const void* value);
    OSStatus getProperty(codec::FourCC propertyClass, codec::FourCC propertyID, size_t size, void* value) const;

    int32_t maxFrameDelayCount() const { return maxFrameDelay_; }
    bool allowAsyncCompletion() const { return asyncCompletion_; }
    int32_t quality() const { return quality_; }
    codec::FourCC scalingMode() const { return scalingMode_; }
    std::shared_ptr<MultipassStorage> multipassStorage() const { return storage_; }

    // Rate control carried over from settings.
    int64_t averageBitRate() const { return averageBitRate_; } // bits per second; 0 = quality decides
    void setAverageBitRate(int64_t bitsPerSecond) { averageBitRate_ = bitsPerSecond < 0 ? 0 : bitsPerSecond; }
    double expectedFrameRate() const { return expectedFrameRate_; } // 0 = unknown
    void setExpectedFrameRate(double fps) { expectedFrameRate_ = fps > 0 ? fps : 0; }
    // The matrix of the movie's Y'CbCr pictures, which the codec tags them with: that of the
    // Y'CbCr frames handed to the session (taken as they are), and the one that RGB frames are
    // converted with. BT.709 unless set.
    codec::YCbCrMatrix ycbcrMatrix() const { return ycbcrMatrix_; }
    void setYCbCrMatrix(codec::YCbCrMatrix matrix) { ycbcrMatrix_ = matrix; }

private:
    bool temporal_ = false;
    bool reordering_ = false;
    int32_t keyFrameInterval_ = 0;
    bool durationsNeeded_ = false;
    bool frameTimeChanges_ = false;
    int32_t maxFrameDelay_ = -1;
    bool asyncCompletion_ = false;
    int32_t quality_ = codec::kCodecQualityNormal;
    codec::FourCC scalingMode_ = ScalingMode::StretchProductionAperture;
    std::shared_ptr<MultipassStorage> storage_;
    int64_t averageBitRate_ = 0;
    double expectedFrameRate_ = 0;
    codec::YCbCrMatrix ycbcrMatrix_ = codec::YCbCrMatrix::BT709;
};

// One encoded frame: its bytes (H.264 length-prefixed), times in the session's time scale, the
// flags of its media sample and the image description its samples need.
class EncodedFrame {
public:
    QByteArray data;
    int64_t decodeTimeStamp = 0;
    int64_t displayTimeStamp = 0;
    int64_t decodeDuration = 0;
    int64_t displayDuration = 0;
    int32_t timeScale = 0;
    uint32_t validTimeFlags = 0; // ValidTime
    uint32_t mediaSampleFlags = 0; // SampleFlag of the movie layer (NotSync for non-key frames)
    std::shared_ptr<const SampleDescription> imageDescription;

    int64_t displayOffset() const { return displayTimeStamp - decodeTimeStamp; }
    bool isSync() const;
    // paramErr when the frame carries none.
    OSStatus getImageDescription(SampleDescription* description) const;
};
using EncodedFrameRef = std::shared_ptr<const EncodedFrame>;

class CompressionSession;

// Called for every encoded frame, in decode order, and with a non-zero status and no frame when
// the codec fails. Its answer is kept as lastOutputStatus().
struct EncodedFrameOutputRecord {
    OSStatus (*callback)(void* refCon, CompressionSession* session, OSStatus status, const EncodedFrameRef& frame,
                         void* reserved) = nullptr;
    void* refCon = nullptr;
};

// Called as a source frame goes through the session: ReleasedPixelBuffer once its pixels are no
// longer read, then LastCall with FrameWasEncoded or FrameWasDropped (both calls may come as one).
struct SourceTrackingCallbackRecord {
    void (*callback)(void* refCon, uint32_t flags, void* sourceFrameRefCon) = nullptr;
    void* refCon = nullptr;
};

// The pixels of one source frame (someone else's memory, read during encodeFrame only).
struct SourceFrame {
    codec::ConstPixelPlanes planes;
    codec::PixelFormat format = codec::PixelFormat::BGRA;
    int width = 0;
    int height = 0;
    double gamma = 0; // the frame's gamma level, 0 when it carries none
};

// What source frames a session takes without converting them.
struct SourceFrameAttributes {
    codec::PixelFormat format = codec::PixelFormat::BGRA;
    int width = 0; // 0: the session's size
    int height = 0;
    // Of a session that takes frames of any format: those its codec takes without converting
    // them to another first, the preferred first (empty: format alone).
    std::vector<codec::PixelFormat> formats;
};

struct FrameOptions {
    bool forceKeyFrame = false;
    // The frame's pixels are those of the frame submitted just before it (the same picture in
    // another slot); the session may then send it far cheaper than a new picture.
    bool repeatsPreviousFrame = false;
    // The areas (bands of rows counted from the top, each with the columns that changed in it,
    // counted from the left) outside which the frame's pixels are those of the frame submitted
    // just before it; null when that is not known. The session may then convert and compare
    // only those areas. Read during encodeFrame only.
    const std::vector<codec::ChangedArea>* changedAreas = nullptr;
};

class CompressionSession {
public:
    // A session that encodes width x height frames with the codec, times in timeScale units.
    // Without options the defaults of CompressionSessionOptions apply; without source attributes
    // the session expects BGRA frames of its own size (other formats and sizes are converted and
    // stretched). noCodecErr for a codec that cannot compress here, paramErr for a bad size,
    // time scale or attribute, codecErr when the codec refuses to open.
    static OSStatus create(int width, int height, codec::FourCC codecType, int32_t timeScale,
                           const CompressionSessionOptions* options, const SourceFrameAttributes* sourceAttributes,
                           const EncodedFrameOutputRecord& output, std::unique_ptr<CompressionSession>* session,
                           QString* errorText = nullptr);
    // Frames still inside are dropped (their tracking calls say so); complete them first.
    ~CompressionSession();
    CompressionSession(const CompressionSession&) = delete;
    CompressionSession& operator=(const CompressionSession&) = delete;

    // Encodes one frame shown at displayTimeStamp. Display times must increase. Without a valid
    // duration the frame waits for the next one, whose time stamp ends it (the session keeps a
    // copy of its pixels meanwhile). paramErr for a frame without a valid display time, a valid
    // duration that is not positive, times that go back or, in a multipass session, a frame
    // outside a pass or one the first pass did not see; codecErr when the codec fails.
    OSStatus encodeFrame(const SourceFrame& frame, int64_t displayTimeStamp, int64_t displayDuration,
                         uint32_t validTimeFlags, const FrameOptions* frameOptions,
                         const SourceTrackingCallbackRecord* tracking, void* sourceFrameRefCon);
    // Emits every frame still inside. The codec can only complete all of them, so the time
    // stamps are accepted and every frame is completed.
    OSStatus completeFrames(bool completeAllFrames, int64_t completeUntilDisplayTimeStamp,
                            int64_t nextDisplayTimeStamp);

    int width() const;
    int height() const;
    int32_t timeScale() const;
    codec::FourCC codecType() const;
    SourceFrameAttributes sourcePixelBufferAttributes() const;
    const CompressionSessionOptions& options() const;
    // The image description of the frames encoded so far (the codec's configuration is known once
    // its encoder is open).
    SampleDescription imageDescription() const;
    OSStatus lastOutputStatus() const;
    QString lastErrorText() const;
    int framesEncoded() const; // source frames handed to the codec
    int framesEmitted() const; // encoded frames handed to the output callback

    // Multipass (H.264 with a multipass storage in the options). The answer says whether the
    // session can, and *passModeFlags gets the modes of the first pass: it writes the storage and
    // outputs nothing; the pass after it reads the storage and outputs the frames.
    bool supportsMultiPassEncoding(uint32_t flags, uint32_t* passModeFlags) const;
    // paramErr unless the session is multipass, no pass runs and the modes are those of the next pass.
    OSStatus beginPass(uint32_t passModeFlags, uint32_t flags);
    // Completes the pass's frames; paramErr when no pass runs.
    OSStatus endPass();
    // Prepares the next pass: *done is true once nothing more is needed, *passModeFlags gets the
    // next pass's modes. paramErr while a pass runs or before the first one ended.
    OSStatus processBetweenPasses(uint32_t flags, bool* interpassProcessingDone, uint32_t* passModeFlags);

private:
    CompressionSession();
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Where decoded frames go.
struct DestinationAttributes {
    codec::PixelFormat format = codec::PixelFormat::ARGB;
    int width = 0; // 0: the image description's size
    int height = 0;
};

// Called for each frame handed to a decompression session: ReleaseSourceData once its bytes are
// no longer read, then LastCall with EmittingFrame|FrameDecoded and the image (valid during the
// call only), or with FrameDropped and the status. Both calls may come as one.
struct DecompressionTrackingCallbackRecord {
    void (*callback)(void* refCon, OSStatus status, uint32_t trackingFlags, const DecodedFrame* image,
                     int64_t displayTime, int64_t displayDuration, uint32_t validTimeFlags, void* reserved,
                     void* sourceFrameRefCon) = nullptr;
    void* refCon = nullptr;
};

struct DecompressionFrameOptions {
    std::optional<bool> sync; // unset: the first frame after creation or a flush is a key frame
};

class DecompressionSession {
public:
    // noCodecErr for a format that cannot be decoded here, paramErr for a bad size or a missing
    // codec configuration, codecErr when the decoder refuses to open.
    static OSStatus create(const SampleDescription& imageDescription, const DestinationAttributes& destination,
                           const DecompressionTrackingCallbackRecord& tracking,
                           std::unique_ptr<DecompressionSession>* session, QString* errorText = nullptr);
    ~DecompressionSession();
    DecompressionSession(const DecompressionSession&) = delete;
    DecompressionSession& operator=(const DecompressionSession&) = delete;

    // Decodes one frame in decode order. Frames are handed over as soon as the decoder gives them
    // out (in display order). Without a time record the frame is timed by its number.
    // paramErr for no data, codecBadDataErr for data the decoder rejects.
    OSStatus decodeFrame(const uint8_t* data, qsizetype size, const DecompressionFrameOptions* options,
                         const FrameTimeRecord* frameTime, void* sourceFrameRefCon);
    // Hands over every frame the decoder still holds for reordering, so that nothing waits past
    // this point. The decoder starts afresh: the next frame should be a key frame.
    OSStatus setNonScheduledDisplayTime(int64_t value, int32_t scale, uint32_t flags);

    DestinationAttributes destinationAttributes() const;
    int framesDecoded() const;
    QString lastErrorText() const;

private:
    DecompressionSession();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace icm
