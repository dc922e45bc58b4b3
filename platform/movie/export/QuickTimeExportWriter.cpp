/*
 * Encodes pictures and sound as they are handed in and keeps the result as media samples of one
 * movie. The constructor creates the movie and opens the video and then the sound, which leaves
 * both media in an edit session. Encoded samples come back through callbacks that write to the
 * shared movie. The tracks stay empty until finish, which must be the last call: it drains the
 * encoders, ends the edit sessions and inserts each medium into its track.
 */
#include "QuickTimeExportWriter.h"

#include "AudioEncoder.h"
#include "MovieFile.h"
#include "VideoCompressionSession.h"
#include "VMRException.h"


#include <climits>

namespace {

// Core Audio layout tags of the 'chan' atom for the usual channel counts.
constexpr uint32_t kLayoutMono = (100u << 16) | 1;
constexpr uint32_t kLayoutStereo = (101u << 16) | 2;

// x264's own thread count for all the cores (about 1.5 frame threads per core, and lookahead
// threads): it keeps the cores busier than one thread per core, which measured a fifth slower.
constexpr int kEncoderThreads = 0;

// Turns a failed status into a thrown movie error with the same code and message, so the steps
// below can follow one another without passing a status back.
void check(const MovieStatus& s)
{
    if (!s.ok())
        throwMovieError(s.code, s.message);
}

} // namespace

// The encoder callbacks capture this object's address, so it must not move. movie is declared
// before session and encoder and is therefore destroyed after them.
struct QuickTimeExportWriter::Private {
    QString workPath, finalPath;
    ExportSettings settings;
    std::unique_ptr<MovieFile> movie;

    // Video
    std::optional<ExportVideoSpec> videoSpec;
    std::unique_ptr<VideoCompressionSession> session;
    codec::PixelFormat inputFormat = codec::PixelFormat::YUV420P;
    Track* videoTrack = nullptr;
    Media* videoMedia = nullptr;
    int videoDescription = 0;
    // INT64_MIN marks "none yet" for both first times. The decode time comes from the first sample
    // the session delivers, the display time from the first frame handed in; both count in the
    // video's time scale.
    int64_t firstDecodeTime = INT64_MIN;
    int64_t firstDisplayTime = INT64_MIN;
    int64_t displayEnd = 0;

    // Sound
    std::optional<ExportSoundSpec> soundSpec;
    std::unique_ptr<AudioEncoder> encoder;
    codec::PCMFormat soundFormat;
    Track* soundTrack = nullptr;
    Media* soundMedia = nullptr;
    int soundDescription = 0;
    // Counted for linear PCM only; with an encoder, finishSound asks the encoder for its count.
    int64_t pcmFrames = 0;

    // Samples are stored in the order they arrive, which is decode order. The display offset
    // carries any reordering, so it must be stored with each one.
    void addVideoSample(const EncodedSample& e)
    {
        if (firstDecodeTime == INT64_MIN)
            firstDecodeTime = e.decodeTime;
        check(movie->addMediaSample(videoMedia, e.data.constData(), e.data.size(), e.duration, e.displayOffset(),
                                    videoDescription, 1, e.sync ? 0 : SampleFlag::NotSync));
    }

    // Flags of 0 make each packet a sync sample, as for a video key frame.
    void addSoundPacket(const EncodedAudioPacket& p)
    {
        check(movie->addMediaSample(soundMedia, p.data.constData(), p.data.size(), p.duration, 0, soundDescription, 1, 0));
    }

    // The session has to exist before the sample description is made, because the codec type,
    // depth, qualities and extensions are read from it. beginEdits comes last, before any frame
    // can produce a sample.
    void openVideo()
    {
        const ExportVideoSpec& v = *videoSpec;
        inputFormat = inputFormatForCodec(settings.video.codec);
        VideoCompressionSettings s;
        s.width = v.size.width();
        s.height = v.size.height();
        s.sourceFormat = inputFormat;
        s.codec = settings.video.codec;
        s.quality = settings.video.quality;
        s.averageBitRate = settings.video.bitRate;
        s.keyFrameInterval = settings.video.keyFrameInterval;
        s.allowFrameReordering = settings.video.allowFrameReordering;
        s.timeScale = v.timeScale;
        s.expectedFrameRate = v.frameRate;
        s.threadCount = kEncoderThreads;
        s.encoderPreset = settings.video.preset;
        session = std::make_unique<VideoCompressionSession>(s, [this](const EncodedSample& e) { addVideoSample(e); });

        videoTrack = movie->newTrack(MediaType::Video, v.timeScale, QSizeF(v.size));
        videoMedia = videoTrack->media();
        const VideoFormatDescription f = session->formatDescription();
        SampleDescription d = SampleDescription::video(f.codecType, f.width, f.height, f.compressorName, f.depth);
        d.spatialQuality = uint32_t(f.spatialQuality);
        d.temporalQuality = uint32_t(f.temporalQuality);
        d.extensions = session->sampleDescriptionExtensions();
        videoDescription = videoMedia->addSampleDescription(d);
        check(movie->beginEdits(videoMedia));
    }

    void openSound()
    {
        const ExportSoundSpec& a = *soundSpec;
        // The medium's time scale is the sample rate as a whole number, so one unit of media time
        // is one sound frame. finishSound relies on this when it passes frame counts as media
        // times.
        soundTrack = movie->newTrack(MediaType::Sound, int32_t(a.sampleRate), {}, 1.0);
        soundMedia = soundTrack->media();
        SampleDescription d;
        if (settings.audio.format == codec::fourCC("lpcm")) {
            soundFormat = settings.audio.pcm;
            soundFormat.sampleRate = a.sampleRate;
            soundFormat.channels = a.channels;
            // Interleaving is forced whatever the settings say, because addSound stores the first
            // buffer only.
            soundFormat.interleaved = true;
            d = SampleDescription::linearPCM(a.sampleRate, a.channels, soundFormat.bitsPerChannel(), soundFormat.isFloat(),
                                             soundFormat.bigEndian);
        } else {
            // The encoder is fed planar native floats, so soundInputFormat differs between the two
            // branches.
            soundFormat = codec::PCMFormat{a.sampleRate, a.channels, codec::SampleType::Float32, false, false};
            AudioEncoderSettings s;
            s.format = codec::fourCC("aac ");
            s.sampleRate = a.sampleRate;
            s.channels = a.channels;
            s.bitRate = settings.audio.bitRate;
            encoder = std::make_unique<AudioEncoder>(soundFormat, s,
                                                     [this](const EncodedAudioPacket& p) { addSoundPacket(p); });
            d = SampleDescription::compressedSound(fourCC("mp4a"), a.sampleRate, a.channels,
                                                   uint32_t(encoder->framesPerPacket()), encoder->waveAtom());
        }
        // Sound of more than two channels gets no layout extension here.
        if (a.channels <= 2)
            d.setExtension(SampleDescription::channelLayout(a.channels == 1 ? kLayoutMono : kLayoutStereo));
        soundDescription = soundMedia->addSampleDescription(d);
        check(movie->beginEdits(soundMedia));
    }

    void finishVideo()
    {
        // Frames still held by the session come out here through addVideoSample, so this must
        // precede endEdits.
        session->completeFrames();
        check(movie->endEdits(videoMedia));
        if (firstDecodeTime == INT64_MIN) {
            check(movie->disposeTrack(videoTrack));
            return;
        }
        // The medium's decode time 0 is the first sample's decode time, which comes before its
        // display time when frames are reordered.
        const int64_t start = rescaleTime(firstDisplayTime, videoSpec->timeScale, movie->timeScale());
        // For example, with a first decode time of -2, a first display time of 0 and 100 frames of
        // one unit, the edit shows 100 units of the medium from 2 on. A first display time above 0
        // becomes the same delay at the start of the track.
        check(movie->insertMediaIntoTrack(videoTrack, start, firstDisplayTime - firstDecodeTime,
                                          displayEnd - firstDisplayTime));
    }

    void finishSound()
    {
        if (encoder)
            encoder->finish();
        check(movie->endEdits(soundMedia));
        int64_t skip = 0, frames = pcmFrames;
        if (encoder) {
            // The measured rates go into the description now that the stream is complete.
            SampleDescription d = soundMedia->sampleDescription(soundDescription);
            d.setExtension(encoder->waveAtom());
            check(soundMedia->setSampleDescription(soundDescription, d));
            // The edit shows the real frames only: the encoder's priming before them and the
            // padding after them stay out of the track.
            skip = encoder->primingFrames();
            // With 1024 priming frames and 48000 frames put in, the track shows media frames 1024
            // to 49024.
            frames = encoder->inputFrames();
        }
        if (frames <= 0) {
            check(movie->disposeTrack(soundTrack));
            return;
        }
        check(movie->insertMediaIntoTrack(soundTrack, 0, skip, frames));
    }
};

QuickTimeExportWriter::QuickTimeExportWriter(const QString& workPath, const QString& finalPath, int32_t movieTimeScale,
                                             const ExportSettings& settings, const std::optional<ExportVideoSpec>& video,
                                             const std::optional<ExportSoundSpec>& sound)
    : d(std::make_unique<Private>())
{
    d->workPath = workPath;
    d->finalPath = finalPath;
    d->settings = settings;
    d->videoSpec = video;
    d->soundSpec = sound;
    // The work file is the caller's own, made empty for this movie.
    d->movie = MovieFile::create(workPath, movieTimeScale, true);
    // A missing spec leaves session or soundMedia null, which is how the later calls know to
    // ignore that kind of input.
    if (video)
        d->openVideo();
    if (sound)
        d->openSound();
}

QuickTimeExportWriter::~QuickTimeExportWriter() = default;

// Needs no writer, so it can be asked beforehand. openVideo takes the session's source format from
// here too, which keeps it equal to what videoInputFormat reports.
codec::PixelFormat QuickTimeExportWriter::inputFormatForCodec(codec::FourCC c)
{
    using codec::fourCC;
    if (c == fourCC("avc1") || c == fourCC("jpeg"))
        return codec::PixelFormat::YUV420P;
    if (c == fourCC("2vuy") || c == fourCC("apco") || c == fourCC("apcs") || c == fourCC("apcn") || c == fourCC("apch"))
        return codec::PixelFormat::UYVY422;
    return codec::PixelFormat::BGRA;
}

codec::PixelFormat QuickTimeExportWriter::videoInputFormat() const
{
    return d->inputFormat;
}

codec::PCMFormat QuickTimeExportWriter::soundInputFormat() const
{
    return d->soundFormat;
}

// Frames must come in display order: the first one's time becomes the track's start and the latest
// one's end becomes its end. Frames without a positive duration are dropped.
void QuickTimeExportWriter::addVideoFrame(const ImageBuffer& image, int64_t time, int64_t duration)
{
    if (!d->session || duration <= 0)
        return;
    if (d->firstDisplayTime == INT64_MIN)
        d->firstDisplayTime = time;
    d->session->encodeFrame(image.planes(), time, duration);
    d->displayEnd = time + duration;
}

void QuickTimeExportWriter::addSound(const uint8_t* const* buffers, int frames)
{
    if (!d->soundMedia || frames <= 0)
        return;
    if (d->encoder) {
        d->encoder->encode(reinterpret_cast<const void* const*>(buffers), frames);
        return;
    }
    const int64_t bytes = int64_t(frames) * d->soundFormat.bytesPerFrameInBuffer();
    // A single call stores all the frames as samples of duration 1 that share one description.
    check(d->movie->addMediaSample(d->soundMedia, buffers[0], bytes, 1, 0, d->soundDescription, frames, 0));
    d->pcmFrames += frames;
}

// Both tracks must be complete before flatten copies the movie, and close comes after it. When the
// two paths are equal nothing is copied and progress is not called.
void QuickTimeExportWriter::finish(const std::function<bool(double)>& progress)
{
    if (d->session)
        d->finishVideo();
    if (d->soundMedia)
        d->finishSound();
    if (d->workPath != d->finalPath)
        check(d->movie->flatten(d->finalPath, progress));
    check(d->movie->close());
}
