/*
 * Feeds pixel buffers through a codec session and hands the encoded frames to a delegate.
 * createCompressionSession fills the options, from its arguments or from saved settings, and opens
 * the session; compressFrame wraps a locked buffer as a source frame and submits it. The session
 * answers through two static callbacks that get the compressor as context and pass events on to
 * the delegate. In multipass encoding, supportsMultipass and doInterpassProcessing set the mode
 * flags that the other pass methods read. The mutex is recursive because methods call one another
 * while holding it.
 */
#include "Compressor.h"

#include "Log.h"
#include "PixelBuffer.h"
#include "SavedSettings.h"
#include "VMRException.h"
#include "VideoSettings.h"

namespace {

const QString kCCS = QStringLiteral("CCS");
// Frames a live encoder may hold before the first comes out: about a quarter of a second at
// 30 frames a second, so that a recording's preroll (and its first checkpoint) need not wait.
const int32_t kMaxDelayedFrames = 8;

[[noreturn]] void raise(const QString& name, const QString& reason, icm::OSStatus status, const QString& detail = {})
{
    QVariantMap info{{QStringLiteral("status"), status}};
    if (!detail.isEmpty())
        info.insert(kErrorFailureReasonKey, detail);
    throw VMRException(name, reason, info);
}

// What the source attributes ask for, in the codec layer's terms; false for a format it lacks.
bool sourceAttributesFrom(const QVariantMap& attributes, icm::SourceFrameAttributes* out)
{
    // An absent format is no failure: out keeps its default format, and the caller decides by key
    // whether the attributes reach the session.
    if (attributes.contains(kPixelBufferPixelFormatTypeKey)) {
        const auto format = Compressor::codecPixelFormat(attributes.value(kPixelBufferPixelFormatTypeKey).toUInt());
        if (!format)
            return false;
        out->format = *format;
    }
    out->width = attributes.value(kPixelBufferWidthKey).toInt();
    out->height = attributes.value(kPixelBufferHeightKey).toInt();
    return true;
}

} // namespace

Compressor::Compressor() = default;

// cleanup() completes pending frames, so the delegate can still be called from here and must be
// alive or cleared. A subclass part is already destroyed at this point, so its encodingCallback
// override no longer runs.
Compressor::~Compressor()
{
    cleanup();
}

std::optional<codec::PixelFormat> Compressor::codecPixelFormat(uint32_t pixelBufferFormat)
{
    switch (pixelBufferFormat) {
    case kPixelFormat422YpCbCr8:
        return codec::PixelFormat::UYVY422;
    case kPixelFormat422YpCbCr8_yuvs:
        return codec::PixelFormat::YUYV422;
    case kPixelFormat32BGRA:
        return codec::PixelFormat::BGRA;
    case kPixelFormat32ARGB:
        return codec::PixelFormat::ARGB;
    default:
        return std::nullopt;
    }
}

uint32_t Compressor::pixelBufferFormat(codec::PixelFormat format)
{
    switch (format) {
    case codec::PixelFormat::UYVY422:
        return kPixelFormat422YpCbCr8;
    case codec::PixelFormat::YUYV422:
        return kPixelFormat422YpCbCr8_yuvs;
    case codec::PixelFormat::BGRA:
        return kPixelFormat32BGRA;
    case codec::PixelFormat::ARGB:
        return kPixelFormat32ARGB;
    default:
        return 0;
    }
}

// Works in a fixed order: end the old session, reset the state, fill the options, then create the
// session from them. A step that raises before the creation leaves no session, since the old one
// has already gone.
void Compressor::createCompressionSession(const QSizeF& size, int32_t keyFrameInterval, float expectedFrameRate,
                                          OSType codecType, int32_t quality, int32_t timeScale,
                                          const SavedSettings* videoSettings, const QVariantMap& pixelBufferAttributes,
                                          bool allowMultipassEncoding)
{
    std::lock_guard lock(mutex_);
    // An earlier session would otherwise be dropped with its frames still inside.
    cleanup();
    // Reset only after cleanup(), whose last frames still raise written_ through the callback and
    // would otherwise be counted for the new session.
    timeScale_ = timeScale;
    expectedFrameRate_ = expectedFrameRate;
    encoded_ = 0;
    written_ = 0;
    multipassStorageRef_.reset();
    multipassDone_ = false;
    multipassModeFlags_ = 0;
    multipassIsEnabled_ = false;

    std::unique_ptr<icm::CompressionSessionOptions> options;
    icm::OSStatus err = icm::Err::noErr;
    using icm::kOptionsPropertyClass;
    if (!videoSettings) {
        options = std::make_unique<icm::CompressionSessionOptions>();
        if (!options)
            raise(kCCS, stringWithFormat("Unable to create session optioins, %d", icm::Err::memFullErr), icm::Err::memFullErr);
        if ((err = options->setAllowTemporalCompression(true)) != 0)
            raise(kCCS, stringWithFormat("Unable to set temporal compression, %d", err), err);
        if ((err = options->setAllowFrameReordering(true)) != 0)
            raise(kCCS, stringWithFormat("Unable to set frame reordering, %d", err), err);
        if ((err = options->setMaxKeyFrameInterval(keyFrameInterval)) != 0)
            raise(kCCS, stringWithFormat("Unable to set key frame interval, %d", err), err);
        VMR_LOG_VERBOSE(Shared, "Using key frame interval of %ld", long(options->maxKeyFrameInterval()));
        (void)options->setDurationsNeeded(true);
        if ((err = options->setAllowFrameTimeChanges(false)) != 0)
            raise(kCCS, stringWithFormat("Unable to allow frame time changes, %d", err), err);
        if ((err = options->setProperty(kOptionsPropertyClass, icm::Property::MaxFrameDelayCount, 4, &kMaxDelayedFrames)) != 0)
            raise(kCCS, stringWithFormat("Unable to setup maximum delayed frames, %d", err), err);
        const uint8_t async = 1;
        if ((err = options->setProperty(kOptionsPropertyClass, icm::Property::AllowAsyncCompletion, 1, &async)) != 0)
            raise(kCCS, stringWithFormat("Unable to allow async compression, %d", err), err);
        if ((err = options->setProperty(kOptionsPropertyClass, icm::Property::Quality, 4, &quality)) != 0)
            raise(kCCS, stringWithFormat("Unable to set the quality, %d", err), err);
        options->setExpectedFrameRate(expectedFrameRate_);
        VMR_LOG_INFO(Shared, "Setting up compressor using older method");
    } else {
        // The settings object goes with this scope, also when a step raises.
        VideoSettings settings;
        // On this path keyFrameInterval and quality are not read. A settings component replaces
        // codecType, and the expectedFrameRate argument stands only when the settings give no
        // rate.
        settings.loadSettings(videoSettings);
        VideoCompressionComponent* component = settings.videoComponent();
        if (component)
            options = icm::CompressionSessionOptions::fromSettings(component->compressionSessionOptions());
        else
            VMR_LOG_ERROR(Shared, "Unable to setup / copy the video settings into the ICM compresssion session, err %d",
                          StandardCompressionErr::badComponentInstance);
        if (component) {
            // The rate is 16.16 fixed point: 1966080 / 65536 = 30 frames a second. A rate of 0
            // names none, so the caller's value stays.
            const float settingsRate = float(component->temporalSettings().frameRate) / 65536.0f;
            if (settingsRate != 0.0f)
                expectedFrameRate_ = settingsRate;
            codecType = component->spatialSettings().codecType;
            multipassIsEnabled_ = component->multipass();
        }
        if (options) {
            options->setExpectedFrameRate(expectedFrameRate_);
            // The settings say how to encode; how long the live encoder may hold frames is
            // the recorder's, as without settings.
            if ((err = options->setProperty(kOptionsPropertyClass, icm::Property::MaxFrameDelayCount, 4, &kMaxDelayedFrames)) != 0)
                raise(kCCS, stringWithFormat("Unable to setup maximum delayed frames, %d", err), err);
        }
        VMR_LOG_INFO(Shared, "Setting up compressor using custom video settings with frame rate %d",
                     int(expectedFrameRate_));
    }

    // Any value but the BT.601 name, an absent one included, selects BT.709.
    if (options)
        options->setYCbCrMatrix(pixelBufferAttributes.value(kPixelBufferYCbCrMatrixKey).toString() == kPixelBufferITU_R_601_4
                                    ? codec::YCbCrMatrix::BT601
                                    : codec::YCbCrMatrix::BT709);

    const OSType mode = scalingMode_;
    // Null options, as when the settings gave no component, count as paramErr and raise here, so
    // the code after this point can rely on options being set.
    err = options ? options->setProperty(kOptionsPropertyClass, icm::Property::ScalingMode, 4, &mode) : icm::Err::paramErr;
    if (err != 0)
        raise(kCCS, stringWithFormat("Unable to set the scaling mode, %d", err), err);

    if (!allowMultipassEncoding) {
        multipassModeFlags_ = 0;
        if (options)
            (void)options->setProperty(kOptionsPropertyClass, icm::Property::MultiPassStorage, 0, nullptr);
    } else if (multipassIsEnabled_) {
        // The storage has to be in the options before the session is created from them.
        err = icm::MultipassStorage::createWithTemporaryFile(&multipassStorageRef_);
        if (err != 0)
            raise(QStringLiteral("Compressor"), stringWithFormat("Unable to setup the multipass storage, err %d", err), err);
        err = options->setProperty(kOptionsPropertyClass, icm::Property::MultiPassStorage, sizeof multipassStorageRef_,
                                   &multipassStorageRef_);
        if (err != 0)
            raise(kCCS, stringWithFormat("Unable to set the multipass storage option, %d", err), err);
        multipassStorageRef_.reset(); // the options (and then the session) keep it
    }

    icm::SourceFrameAttributes attributes;
    const bool attributesUsable = sourceAttributesFrom(pixelBufferAttributes, &attributes);
    QString detail;
    // The matrix alone leaves the session taking frames of any format.
    const bool fixedSource = pixelBufferAttributes.contains(kPixelBufferPixelFormatTypeKey)
        || pixelBufferAttributes.contains(kPixelBufferWidthKey) || pixelBufferAttributes.contains(kPixelBufferHeightKey);
    // A width or height alone still passes the attributes on, with the default format, while a
    // format without a codec twin ends in paramErr before a session is tried.
    if (attributesUsable) {
        // The callbacks get the bare this pointer as context, so the session must not outlive the
        // compressor; owning it in compressionSession_ and ending it in the destructor keeps to
        // that.
        const icm::EncodedFrameOutputRecord output{&Compressor::writeEncodedFrameToMovie, this};
        err = icm::CompressionSession::create(int(size.width()), int(size.height()), codecType, timeScale_, options.get(),
                                              fixedSource ? &attributes : nullptr, output, &compressionSession_, &detail);
    } else {
        err = icm::Err::paramErr;
        detail = QStringLiteral("The source pixel format has no compressor input");
    }
    if (err != 0)
        raise(kCCS, stringWithFormat("Unable to create the compression session, %d", err), err, detail);
}

// Returns 0 also for a frame dropped over its duration or for want of a session, so 0 does not
// prove that the frame was encoded.
int Compressor::compressFrame(PixelBuffer* pixelBuffer, const icm::FrameOptions* frameOptions,
                              const icm::FrameTimeRecord* frameTime, bool durationsValid, void* reference)
{
    if (!pixelBuffer) {
        VMR_LOG_ERROR(Shared, "Cannot compress a zero reference pixel buffer");
        return -123;
    }
    if (!frameTime)
        return icm::Err::paramErr;
    // Held until the return, so another thread cannot end the session while a frame is being
    // encoded.
    std::lock_guard lock(mutex_);
    const int64_t displayTimeStamp = frameTime->value;
    const int32_t displayDuration = frameTime->duration;
    // The session never sees this frame, so the release event is sent from here; a caller that
    // frees its reference on that event would otherwise keep it. With durationsValid false a
    // duration of 0 goes through.
    if (displayDuration <= 0 && durationsValid) {
        // Loads the atomic once, so the test and the call use the same pointer even if setDelegate
        // runs in between.
        if (CompressorDelegate* d = delegate_)
            d->frameTracking(this, icm::SourceTracking::ReleasedPixelBuffer, reference);
        VMR_LOG_ERROR(Shared, "Can't store frams with a zero duration - you'd better fill one in! - frame ignored");
        return 0;
    }
    VMR_LOG_VERBOSE(Shared, "Compressing frame time:%lld, duration:%ld", (long long)displayTimeStamp,
                    long(displayDuration));
    if (!compressionSession_)
        return 0;
    // Without a valid duration only the time stamp is flagged; displayDuration is still passed,
    // but not marked as valid.
    const uint32_t validTimeFlags = durationsValid
        ? icm::ValidTime::DisplayTimeStampIsValid | icm::ValidTime::DisplayDurationIsValid
        : icm::ValidTime::DisplayTimeStampIsValid;
    // Counted before the format and lock checks, so a frame refused by them is included and
    // encoded() can exceed written().
    ++encoded_;
    // The level travels on the buffer itself and is read back below, so a buffer that already
    // carries one keeps it when no custom gamma is set. The attachment is not removed afterwards.
    if (useCustomGamma_)
        pixelBuffer->setAttachment(kPixelBufferGammaLevelKey, double(gamma_));

    const std::optional<codec::PixelFormat> format = codecPixelFormat(pixelBuffer->pixelFormat());
    if (!format) {
        VMR_LOG_ERROR(Shared, "Cannot compress pixel buffers of format %@", PixelFormats::name(pixelBuffer->pixelFormat()));
        return icm::Err::paramErr;
    }
    // This lock lasts until the return, which keeps the plane pointers in frame valid while
    // encodeFrame runs.
    PixelBufferLock pixels(*pixelBuffer, kPixelBufferLockReadOnly);
    if (pixels.status() != kPixelBufferSuccess)
        return pixels.status();
    icm::SourceFrame frame;
    frame.planes = codec::planesOf(*format, pixels.data(), int(pixelBuffer->bytesPerRow()), pixelBuffer->height());
    frame.format = *format;
    frame.width = pixelBuffer->width();
    frame.height = pixelBuffer->height();
    const QVariant gamma = pixelBuffer->attachment(kPixelBufferGammaLevelKey);
    frame.gamma = gamma.isValid() ? gamma.toDouble() : 0.0;
    const icm::SourceTrackingCallbackRecord tracking{&Compressor::EncodingCallback, this};
    return compressionSession_->encodeFrame(frame, displayTimeStamp, displayDuration, validTimeFlags, frameOptions,
                                            &tracking, reference);
}

void Compressor::flush()
{
    std::lock_guard lock(mutex_);
    if (compressionSession_)
        (void)compressionSession_->completeFrames(true, 0, 0);
}

void Compressor::pause(bool pause, int64_t)
{
    if (pause)
        flush();
}

// Completing comes before the reset so that held frames reach the delegate instead of being lost
// with the session. A second call finds no session and does nothing.
void Compressor::cleanup()
{
    std::lock_guard lock(mutex_);
    if (!compressionSession_)
        return;
    (void)compressionSession_->completeFrames(true, 0, 0);
    compressionSession_.reset();
}

QVariantMap Compressor::pixelBufferAttributes() const
{
    std::lock_guard lock(mutex_);
    if (!compressionSession_)
        return {};
    const icm::SourceFrameAttributes a = compressionSession_->sourcePixelBufferAttributes();
    // A session that takes frames of several formats lists them, the one it prefers first.
    QVariant formats = pixelBufferFormat(a.format);
    // The format value is therefore a single number or a list, and readers must handle both.
    if (!a.formats.empty()) {
        QVariantList list;
        for (const codec::PixelFormat f : a.formats)
            list.append(pixelBufferFormat(f));
        formats = list;
    }
    return {{kPixelBufferPixelFormatTypeKey, formats},
            {kPixelBufferWidthKey, a.width},
            {kPixelBufferHeightKey, a.height}};
}

// Not a plain query: it stores the modes the session reports in multipassModeFlags_, which the
// first beginPass() then uses. Call it before that pass and not during one, since it overwrites
// the current flags.
bool Compressor::supportsMultipass()
{
    if (!multipassIsEnabled_)
        return false;
    std::lock_guard lock(mutex_);
    uint32_t modes = 0;
    const bool supported = compressionSession_ && compressionSession_->supportsMultiPassEncoding(0, &modes);
    multipassModeFlags_ = modes;
    return supported;
}

// The flags come from supportsMultipass() for the first pass and from doInterpassProcessing() for
// later ones. Without a session this raises with paramErr.
void Compressor::beginPass()
{
    std::lock_guard lock(mutex_);
    const icm::OSStatus err =
        compressionSession_ ? compressionSession_->beginPass(multipassModeFlags_, 0) : icm::Err::paramErr;
    if (err != 0)
        raise(QStringLiteral("Compressor"), stringWithFormat("Unable to begin the pass using flags %d", int(multipassModeFlags_)),
              err, compressionSession_ ? compressionSession_->lastErrorText() : QString());
}

// The bit is a prohibition, so flags of 0, as after a new session, mean that frames are wanted.
bool Compressor::provideFramesThisPass() const
{
    return !(multipassModeFlags_ & icm::PassMode::NoSourceFrames);
}

bool Compressor::outputFramesInThisPass() const
{
    return multipassModeFlags_ & icm::PassMode::OutputEncodedFrames;
}

void Compressor::endPass()
{
    std::lock_guard lock(mutex_);
    // Frames still held belong to this pass and have to be completed before it is closed. flush()
    // takes the mutex again, which the recursive lock permits.
    flush();
    const icm::OSStatus err = compressionSession_ ? compressionSession_->endPass() : icm::Err::paramErr;
    if (err != 0)
        raise(QStringLiteral("Compressor"), stringWithFormat("Unable to end the pass using flags %d", int(multipassModeFlags_)),
              err, compressionSession_ ? compressionSession_->lastErrorText() : QString());
    // The flags still describe the pass just ended; one that puts out encoded frames is the last,
    // so multipassComplete() turns true.
    if (outputFramesInThisPass())
        multipassDone_ = true;
}

void Compressor::doInterpassProcessing()
{
    std::lock_guard lock(mutex_);
    VMR_LOG_VERBOSE(Shared, "Performing inter pass processing");
    bool done = false;
    // A step asks for another by leaving done false. The session writes the next pass's flags into
    // multipassModeFlags_, replacing those of the finished one.
    while (!done) {
        const icm::OSStatus err = compressionSession_
            ? compressionSession_->processBetweenPasses(0, &done, &multipassModeFlags_)
            : icm::Err::paramErr;
        // A failing step would repeat forever; it ends the processing and the encoding with it.
        if (err != 0)
            raise(QStringLiteral("Compressor"), stringWithFormat("Unable to perform inter pass processing, err %d", err),
                  err, compressionSession_ ? compressionSession_->lastErrorText() : QString());
    }
}

// The delegate is read before encodingCallback runs, so an override that changes it affects the
// next event, not this one. The override runs even with no delegate set.
void Compressor::EncodingCallback(void* context, uint32_t flags, void* sourceFrameRefCon)
{
    auto* self = static_cast<Compressor*>(context);
    CompressorDelegate* delegate = self->delegate();
    self->encodingCallback(flags);
    if (delegate)
        delegate->frameTracking(self, flags, sourceFrameRefCon);
}

icm::OSStatus Compressor::writeEncodedFrameToMovie(void* context, icm::CompressionSession* session,
                                                   icm::OSStatus status, const icm::EncodedFrameRef& frame,
                                                   void* reserved)
{
    if (status != 0) {
        VMR_LOG_ERROR(Shared, "Error during writeEncodedFrame, %d", status);
        return status;
    }
    auto* self = static_cast<Compressor*>(context);
    CompressorDelegate* delegate = self->delegate();
    if (!delegate)
        return 0;
    const std::optional<int> answer = delegate->frameCompressed(self, session, frame, reserved);
    if (!answer)
        return 0;
    // Counts frames for which the delegate gave a status, failures included, while an empty answer
    // counts nothing. The status then goes back to the session.
    self->setWritten(self->written() + 1);
    return *answer;
}
