/*
 * Mixes the sound of several tracks into one PCM stream, read forward from a current position by
 * repeated fill calls. Construction cuts each track's segments and edits into pieces, and
 * applyFormat gives every piece its output frame range and gains for the chosen format. fill works
 * in chunks: mixTrack picks the pieces that overlap, mixPiece decodes through the track's Reader
 * into a FIFO and adds the result to the shared mix buffers, and writeOutput converts them. A
 * Reader carries on while reading is sequential and starts over after a seek, a format change or
 * an error.
 */
#include "MovieAudioExtraction.h"

#include "AudioConverter.h"
#include "AudioDecoder.h"
#include "Media.h"
#include "MovieDocument.h"
#include "SampleDescription.h"
#include "Track.h"
#include "VMRException.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

using codec::PCMFormat;
using codec::SampleType;

namespace {

// Frames mixed per pass; bounds the scratch buffers, which are sized once per format.
constexpr int kChunkFrames = 4096;
// AAC packets decoded ahead of a seek target: the first packet after a fresh start only primes the
// decoder's overlap, so two leave the target's output as it is when reading through.
constexpr int64_t kAACPrerollPackets = 2;
// Output frames resampled ahead of a seek target so that the filter's history is that of reading
// through (the default filter is far shorter than this).
constexpr int64_t kResamplePreroll = 512;
// PCM frames read from the file at a time.
constexpr int64_t kPCMReadFrames = 8192;

// Channels a stream may have, in and out: the layout tags and mixing tables are built for
// this many, and a stored description claiming more is damaged.
constexpr int kMaxChannels = 64;

constexpr uint32_t kLayoutTagUseChannelBitmap = 1u << 16;
// The low half of a tag is the channel count, which layoutChannels reads back. Stereo is 101 in
// the high half and 2 in the low half, 0x650002.
constexpr uint32_t layoutTag(uint32_t n, uint32_t channels) { return (n << 16) | channels; }

uint32_t standardLayoutTag(int channels)
{
    switch (channels) {
    case 1: return layoutTag(100, 1); // mono
    case 2: return layoutTag(101, 2); // stereo
    case 3: return layoutTag(113, 3); // MPEG 3.0 A
    case 4: return layoutTag(108, 4); // quadraphonic
    case 5: return layoutTag(117, 5); // MPEG 5.0 A
    case 6: return layoutTag(121, 6); // MPEG 5.1 A
    case 7: return layoutTag(125, 7); // MPEG 6.1 A
    case 8: return layoutTag(126, 8); // MPEG 7.1 A
    default: return layoutTag(147, uint32_t(channels)); // discrete in order
    }
}

// The block is three native 32-bit words: tag, channel bitmap and number of channel descriptions.
// The last two stay 0, since the tag says it all.
QByteArray standardLayout(int channels)
{
    QByteArray block(12, '\0');
    const uint32_t tag = standardLayoutTag(channels);
    std::memcpy(block.data(), &tag, 4);
    return block;
}

// Channels a layout block describes; -1 when malformed.
int layoutChannels(const QByteArray& block)
{
    if (block.size() < 12)
        return -1;
    // The words are copied out because the bytes need not be aligned. The count is bounded before
    // it is multiplied, so the size cannot wrap: at the limit of 1024 it is 12 + 20 * 1024 = 20492
    // bytes.
    uint32_t tag, bitmap, count;
    std::memcpy(&tag, block.constData(), 4);
    std::memcpy(&bitmap, block.constData() + 4, 4);
    std::memcpy(&count, block.constData() + 8, 4);
    if (count > 1024 || block.size() < qsizetype(12 + 20 * count))
        return -1;
    // With tag 0 the channels are listed one by one, so their number is the count; with the bitmap
    // tag each set bit is a channel.
    if (tag == 0)
        return int(count);
    if (tag == kLayoutTagUseChannelBitmap)
        return std::popcount(bitmap);
    return int(tag & 0xFFFF);
}

// Weights of a source's channels in the output's: row o holds output channel o's gains. Mono
// goes to both sides; more channels than the output has are downmixed as libswresample's
// default layouts do (normalised, so the mix does not clip); fewer go to the first ones.
std::vector<float> channelMatrix(int in, int out)
{
    std::vector<float> m(size_t(in) * size_t(out), 0.0f);
    auto at = [&](int o, int i) -> float& { return m[size_t(o) * size_t(in) + size_t(i)]; };
    // Outputs beyond the first two keep a gain of 0 and stay silent.
    if (in == 1) {
        for (int o = 0; o < std::min(out, 2); ++o)
            at(o, 0) = 1.0f;
        return m;
    }
    if (in > out) {
        AVChannelLayout il, ol;
        av_channel_layout_default(&il, in);
        av_channel_layout_default(&ol, out);
        // Room for every channel libswresample knows: it fills more than the two counts' rows.
        std::vector<double> d(64 * 64, 0.0);
        const int r = in <= 64 && out <= 64
                          ? swr_build_matrix2(&il, &ol, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, d.data(), 64,
                                              AV_MATRIX_ENCODING_NONE, nullptr)
                          : -1;
        av_channel_layout_uninit(&il);
        av_channel_layout_uninit(&ol);
        if (r >= 0) {
            // The library's matrix has rows of 64 entries whatever the channel counts are, so it
            // is copied into the tighter rows of m.
            for (int o = 0; o < out; ++o)
                for (int i = 0; i < in; ++i)
                    at(o, i) = float(d[size_t(o) * 64 + size_t(i)]);
            return m;
        }
        // No layout for these counts: an even average of every input in every output.
        std::fill(m.begin(), m.end(), 1.0f / float(in));
        return m;
    }
    // Equal counts end here as well: every channel passes through at gain 1, and any extra outputs
    // stay silent.
    for (int c = 0; c < in; ++c)
        at(c, c) = 1.0f;
    return m;
}

// A stored PCM sample as a float in -1..1 (the scale libswresample uses).
float pcmSample(const uint8_t* p, int bytes, bool isFloat, bool bigEndian, bool unsigned8)
{
    // After this copy the bytes are in little-endian order, which the cases below expect. b holds
    // 8 bytes; readMore refuses wider samples before calling.
    uint8_t b[8];
    if (bigEndian && bytes > 1)
        for (int i = 0; i < bytes; ++i)
            b[i] = p[bytes - 1 - i];
    else
        std::memcpy(b, p, size_t(bytes));
    if (isFloat) {
        if (bytes == 4) {
            float f;
            std::memcpy(&f, b, 4);
            return f;
        }
        double v;
        std::memcpy(&v, b, 8);
        return float(v);
    }
    switch (bytes) {
    case 1:
        // Unsigned samples have their silence at 128: 128 gives 0 and 0 gives -1.
        return unsigned8 ? float(int(b[0]) - 128) / 128.0f : float(int8_t(b[0])) / 128.0f;
    case 2: {
        int16_t v;
        std::memcpy(&v, b, 2);
        return float(v) * (1.0f / 32768.0f);
    }
    case 3: {
        // The three bytes go into the top of the word so that the sign bit lands in bit 31. Bytes
        // FF FF FF become -256, and divided by 2 to the 31st that is -1/8388608, the smallest
        // 24-bit step below zero.
        const int32_t v = int32_t((uint32_t(b[2]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[0]) << 8));
        return float(double(v) / 2147483648.0);
    }
    default: {
        int32_t v;
        std::memcpy(&v, b, 4);
        return float(double(v) / 2147483648.0);
    }
    }
}

template <typename T>
T clipRound(double v, double scale, double lo, double hi)
{
    // The clamp happens in double, before the cast, because converting an out-of-range value to an
    // integer is undefined. A full-scale 1.0 for Int16 scales to 32768 and is held at 32767.
    return T(std::clamp(std::nearbyint(v * scale), lo, hi));
}

// Builds the sample in a local buffer in little-endian order, reverses it if needed and copies it
// out, so p may have any alignment.
void storeSample(uint8_t* p, float v, const PCMFormat& f)
{
    uint8_t b[8];
    int n = f.bytesPerSample();
    switch (f.type) {
    case SampleType::Int16: {
        const int16_t s = clipRound<int16_t>(v, 32768.0, -32768.0, 32767.0);
        std::memcpy(b, &s, 2);
        break;
    }
    case SampleType::Int24: {
        const int32_t s = clipRound<int32_t>(v, 8388608.0, -8388608.0, 8388607.0);
        b[0] = uint8_t(s);
        b[1] = uint8_t(s >> 8);
        b[2] = uint8_t(s >> 16);
        break;
    }
    case SampleType::Int32: {
        const int32_t s = clipRound<int32_t>(v, 2147483648.0, -2147483648.0, 2147483647.0);
        std::memcpy(b, &s, 4);
        break;
    }
    case SampleType::Float32:
        std::memcpy(b, &v, 4);
        break;
    case SampleType::Float64: {
        const double d = v;
        std::memcpy(b, &d, 8);
        break;
    }
    }
    if (f.bigEndian)
        std::reverse(b, b + n);
    std::memcpy(p, b, size_t(n));
}

bool isAAC(FourCC format)
{
    return format == fourCC("mp4a") || format == fourCC("aac ");
}

// Carries an error code out of the decoding steps, through the mixing loops, to fill, which
// returns it as its status.
struct SourceError {
    int code;
};

// One stretch of a destination track that plays one edit of a source track: silence where the
// source's edit is empty never becomes a piece.
struct Piece {
    // Held for as long as the piece exists; track and media are plain pointers that keep nothing
    // alive themselves.
    std::shared_ptr<MovieFile> file;
    Track* track = nullptr;
    Media* media = nullptr;
    SampleDescription description;
    double storedRate = 0;
    int channels = 0;
    int64_t storedStart = 0; // stored frame (at storedRate) that plays at the piece's start
    // Where it plays, in the destination: kept in source terms so the output frames can be
    // worked out again for any rate.
    int64_t destinationStart = 0; // of the segment, timeline scale
    int64_t segmentSourceStart = 0;
    int64_t sourceStart = 0, sourceEnd = 0; // source track time
    int32_t sourceScale = 0;
    // For the current output format
    int64_t outStart = 0, outEnd = 0;
    // One row per output channel and one column per source channel, rebuilt by applyFormat.
    std::vector<float> matrix;
};

// Decoding state of the piece a track is playing.
struct Reader {
    int piece = -1;
    int64_t position = 0; // output frame that the FIFO's first frame plays at
    // sourceDone means there are no more samples to read; flushed means that the tails held by the
    // decoder and the resampler have been taken out too. Only flushed ends the wait for more
    // frames.
    bool sourceDone = false;
    bool flushed = false;
    int64_t nextSample = 0;
    int64_t storedSkip = 0; // stored frames still to drop before the target
    int64_t outSkip = 0;    // output frames still to drop before the target
    std::unique_ptr<AudioDecoder> aac;
    std::unique_ptr<AudioConverter> resampler;
    std::vector<std::vector<float>> staging; // one source read, planar float at the stored rate
    std::vector<std::vector<float>> resampled;
    std::vector<std::vector<float>> fifo; // planar float at the output rate
    // Frames before head have been played. They stay in the FIFO until mixPiece clears them away,
    // which avoids moving memory on each pass.
    size_t head = 0;
    MediaSample sample;

    // The channels are appended to and trimmed together, so the first one's length stands for all.
    int64_t available() const { return fifo.empty() ? 0 : int64_t(fifo[0].size() - head); }
    void reset()
    {
        // No piece has index -1, so the next mixPiece must go through restart, which sets the
        // fields left alone here.
        piece = -1;
        aac.reset();
        resampler.reset();
        for (auto& c : fifo)
            c.clear();
        head = 0;
    }
};

// Each track has a Reader of its own, so tracks that sound together do not disturb each other's
// decoding. Within a track one piece is decoded at a time.
struct TrackState {
    QList<Piece> pieces;
    int64_t end = 0; // timeline scale
    Reader reader;
};

} // namespace

struct MovieAudioExtraction::Private {
    int32_t timeScale = 600;
    // Filled by the constructors only. A decoder's callback keeps a reference to its element, so
    // the vector must not grow once decoding has begun.
    std::vector<TrackState> tracks;
    int64_t duration = 0;
    PCMFormat format;
    QByteArray layout;
    int64_t position = 0; // output frames
    std::vector<std::vector<float>> mix;

    int outRate() const { return int(std::lround(format.sampleRate)); }
    int64_t endFrame() const { return rescaleTime(duration, timeScale, outRate()); }

    // Cuts a track's segments at the borders of the source's edits, so that each piece maps to one
    // unbroken run of stored frames.
    void addTrack(const SegmentList& segments)
    {
        TrackState t;
        for (const TrackSegment& seg : segments) {
            if (!seg.file || !seg.track || seg.track->mediaType() != MediaType::Sound || seg.sourceDuration <= 0)
                continue;
            const int32_t srcScale = seg.sourceTimeScale();
            // Taken before looking at the medium and its edits, so a segment that yields no piece
            // still counts in the duration and plays as silence.
            t.end = std::max(t.end, seg.destinationStart + seg.destinationDuration(timeScale));
            Media* media = seg.track->media();
            if (!media || media->sampleDescriptionCount() < 1)
                continue;
            QList<EditSegment> edits = seg.track->edits();
            // A track without edits plays its whole medium from the start, so one edit saying that
            // is made up here.
            if (edits.isEmpty() && media->duration() > 0)
                edits.append({0, rescaleTime(media->duration(), media->timeScale(), srcScale), 0, media->duration(), 1.0});
            const int64_t segEnd = seg.sourceStart + seg.sourceDuration;
            for (const EditSegment& e : edits) {
                // The piece is the overlap of segment and edit in source track time. A segment
                // from 1000 to 3000 over edits 0 to 1500 and 1500 to 4000 gives two pieces, 1000
                // to 1500 and 1500 to 3000.
                const int64_t from = std::max(seg.sourceStart, e.trackStart);
                const int64_t to = std::min(segEnd, e.trackStart + e.trackDuration);
                if (e.isEmpty() || to <= from)
                    continue;
                Piece p;
                p.file = seg.file;
                p.track = seg.track;
                p.media = media;
                MediaSample first;
                // The sample at the edit's media time chooses the description; the first
                // description serves when no sample is found there.
                int index = 1;
                if (media->sampleAtTime(e.mediaTime, &first, 1, false).ok())
                    index = std::max(1, first.descriptionIndex);
                p.description = media->sampleDescription(index);
                p.storedRate = p.description.sampleRate > 0 ? p.description.sampleRate : media->timeScale();
                // The decoding steps below keep their channel pointers in arrays of 64, so a
                // larger count must not get past this point.
                if (p.description.channels > uint32_t(kMaxChannels))
                    throwMovieError(MovieErr::invalidSampleDescription,
                                    stringWithFormat("The sound of track %u has %u channels; at most %d can be extracted",
                                                     seg.track->trackID(), p.description.channels, kMaxChannels));
                p.channels = int(std::max<uint32_t>(1, p.description.channels));
                const int rate = int(std::lround(p.storedRate));
                // The two parts have different time scales and are converted separately. At 48000
                // Hz, a media time of 300 in scale 600 is 24000 frames; starting 150 of 600 units
                // into the edit adds 12000, so reading starts at 36000.
                p.storedStart = rescaleTime(e.mediaTime, media->timeScale(), rate) +
                                rescaleTime(from - e.trackStart, srcScale, rate);
                p.destinationStart = seg.destinationStart;
                p.segmentSourceStart = seg.sourceStart;
                p.sourceStart = from;
                p.sourceEnd = to;
                p.sourceScale = srcScale;
                t.pieces.append(p);
            }
        }
        duration = std::max(duration, t.end);
        tracks.push_back(std::move(t));
    }

    // Starts from the highest rate and channel count among the pieces, as planar native floats, or
    // 44100 Hz mono when there are none.
    void initialFormat()
    {
        double rate = 0;
        int channels = 0;
        for (const TrackState& t : tracks)
            for (const Piece& p : t.pieces) {
                rate = std::max(rate, p.storedRate);
                channels = std::max(channels, p.channels);
            }
        format = PCMFormat{};
        format.sampleRate = rate > 0 ? rate : 44100.0;
        format.channels = channels > 0 ? channels : 1;
        format.type = SampleType::Float32;
        format.interleaved = false;
        format.bigEndian = false;
        layout = standardLayout(format.channels);
        applyFormat();
    }

    // Output frames and mixing of every piece for the current format; decoding starts over.
    void applyFormat()
    {
        const int rate = outRate();
        for (TrackState& t : tracks) {
            for (Piece& p : t.pieces) {
                // Both ends are worked out from the same base, so where one piece of a segment
                // ends exactly where the next begins, they get the same output frame and neither
                // overlap nor leave a gap.
                const int64_t base = rescaleTime(p.destinationStart, timeScale, rate);
                p.outStart = base + rescaleTime(p.sourceStart - p.segmentSourceStart, p.sourceScale, rate);
                p.outEnd = base + rescaleTime(p.sourceEnd - p.segmentSourceStart, p.sourceScale, rate);
                p.matrix = channelMatrix(p.channels, format.channels);
            }
            // Whatever is in the FIFO and the resampler belongs to the old rate and cannot be used
            // further.
            t.reader.reset();
        }
        mix.assign(size_t(format.channels), std::vector<float>(kChunkFrames));
    }

    // --- Reading one piece

    void pushOutput(Reader& r, const float* const* planes, int frames, int channels)
    {
        // Drops what lies before the target, which may take several calls, then appends the rest
        // equally to every channel.
        int skip = 0;
        if (r.outSkip > 0) {
            skip = int(std::min<int64_t>(r.outSkip, frames));
            r.outSkip -= skip;
        }
        if (skip >= frames)
            return;
        for (int c = 0; c < channels; ++c)
            r.fifo[size_t(c)].insert(r.fifo[size_t(c)].end(), planes[c] + skip, planes[c] + frames);
    }

    // Frames at the stored rate, after the stored pre-roll: resampled when the rates differ.
    void pushStored(Reader& r, const Piece& p, const float* const* planes, int frames)
    {
        // The skip removes the decoder's pre-roll and the part of the first sample that lies
        // before the target, ahead of resampling, so that none of it enters the filter.
        int skip = 0;
        if (r.storedSkip > 0) {
            skip = int(std::min<int64_t>(r.storedSkip, frames));
            r.storedSkip -= skip;
        }
        if (skip >= frames)
            return;
        const float* from[64];
        for (int c = 0; c < p.channels; ++c)
            from[c] = planes[c] + skip;
        frames -= skip;
        if (!r.resampler) {
            pushOutput(r, from, frames, p.channels);
            return;
        }
        for (int done = 0; done < frames;) {
            // The output buffers are sized for kChunkFrames of input, so a PCM read of 8192 frames
            // takes two rounds. The filter may hold frames back, so got can be smaller than the
            // rates suggest.
            const int n = std::min(kChunkFrames, frames - done);
            const void* in[64];
            void* out[64];
            for (int c = 0; c < p.channels; ++c) {
                in[c] = from[c] + done;
                out[c] = r.resampled[size_t(c)].data();
            }
            const int got = r.resampler->convert(in, n, out, int(r.resampled[0].size()));
            const float* res[64];
            for (int c = 0; c < p.channels; ++c)
                res[c] = r.resampled[size_t(c)].data();
            pushOutput(r, res, got, p.channels);
            done += n;
        }
    }

    void flushResampler(Reader& r, const Piece& p)
    {
        if (!r.resampler)
            return;
        // The tail may exceed one buffer, hence the loop until nothing more comes.
        for (;;) {
            void* out[64];
            const float* res[64];
            for (int c = 0; c < p.channels; ++c) {
                out[c] = r.resampled[size_t(c)].data();
                res[c] = r.resampled[size_t(c)].data();
            }
            const int got = r.resampler->flush(out, int(r.resampled[0].size()));
            if (got <= 0)
                break;
            pushOutput(r, res, got, p.channels);
        }
    }

    // Starts decoding piece `index` so that the FIFO's first frame plays at output frame `at`.
    void restart(TrackState& t, int index, int64_t at)
    {
        Reader& r = t.reader;
        const Piece& p = t.pieces[index];
        r.reset();
        r.piece = index;
        r.position = at;
        r.sourceDone = r.flushed = false;
        r.fifo.assign(size_t(p.channels), {});
        r.staging.assign(size_t(p.channels), std::vector<float>(size_t(kPCMReadFrames)));

        const int inRate = int(std::lround(p.storedRate));
        const int out = outRate();
        const int64_t j = at - p.outStart;
        // j counts output frames from the piece's start. j0 is where output really begins, and k0
        // is the matching stored frame; with equal rates all three are the same.
        int64_t j0 = j, k0 = j;
        if (inRate != out) {
            // Restart on a frame where both rates meet, so the resampler's phase is that of
            // reading the piece from its start.
            const int64_t g = std::gcd(int64_t(inRate), int64_t(out));
            // L output frames last as long as M stored ones. From 44100 to 48000, g is 300, L is
            // 160 and M is 147. For j = 10000, going back 512 and down to a multiple of 160 gives
            // j0 = 9440 and k0 = 59 * 147 = 8673; the 560 surplus output frames are dropped
            // through outSkip.
            const int64_t L = out / g, M = inRate / g;
            j0 = std::max<int64_t>(0, j - kResamplePreroll) / L * L;
            k0 = j0 / L * M;
            PCMFormat f;
            f.sampleRate = inRate;
            f.channels = p.channels;
            f.type = SampleType::Float32;
            f.interleaved = false;
            PCMFormat o = f;
            o.sampleRate = out;
            r.resampler = std::make_unique<AudioConverter>(f, o, kChunkFrames);
            r.resampled.assign(size_t(p.channels), std::vector<float>(size_t(r.resampler->maxOutputFrames(kChunkFrames) + 64)));
        }
        r.outSkip = j - j0;
        const int64_t target = p.storedStart + k0; // stored frame to start at

        Media* media = p.media;
        const int32_t mediaScale = media->timeScale();
        MediaSample s;
        // The time is rounded down so that the sample found does not begin after the target. When
        // there is no sample at that time the piece is treated as used up and plays silence.
        if (!media->sampleAtTime(rescaleTimeFloor(target, inRate, mediaScale), &s, 1, false).ok()) {
            r.sourceDone = true;
            return;
        }
        int64_t number = s.sampleNumber;
        if (isAAC(p.description.format)) {
            number = std::max<int64_t>(1, number - kAACPrerollPackets);
            // s is read again for the earlier packet because its decode time is needed for
            // storedSkip below.
            if (number != s.sampleNumber && !media->sample(number, &s, 1, false).ok()) {
                r.sourceDone = true;
                return;
            }
            AudioDecoderSettings ds;
            ds.format = p.description.format;
            ds.sampleRate = p.storedRate;
            ds.channels = p.channels;
            ds.magicCookie = p.description.extensions;
            ds.output.sampleRate = p.storedRate;
            ds.output.channels = p.channels;
            ds.output.type = SampleType::Float32;
            ds.output.interleaved = false;
            const int piece = index;
            try {
                // The decoder delivers planar floats at the stored rate, which go on to
                // pushStored. The piece is captured by index, and restart replaces the decoder
                // whenever the index changes.
                r.aac = std::make_unique<AudioDecoder>(ds, [this, &t, piece](const void* const* b, int n) {
                    pushStored(t.reader, t.pieces[piece], reinterpret_cast<const float* const*>(b), n);
                });
            } catch (const VMRException&) {
                throw SourceError{MovieErr::invalidSampleDescription};
            }
        } else if (!p.description.isLinearPCM()) {
            // Anything that is neither AAC nor linear PCM stops here, and fill returns this code.
            throw SourceError{MovieErr::invalidSampleDescription};
        }
        r.nextSample = number;
        // With 1024-frame packets from 0 and a target of 10500, the target lies in packet 11,
        // which starts at 10240. Decoding starts two earlier, at packet 9 and frame 8192, so 2308
        // frames are dropped.
        r.storedSkip = std::max<int64_t>(0, target - rescaleTime(s.decodeTime, mediaScale, inRate));
    }

    // Reads and decodes one more run of the source; false when the source is used up.
    void readMore(TrackState& t)
    {
        Reader& r = t.reader;
        const Piece& p = t.pieces[r.piece];
        // The decoder is flushed first because its last frames pass through the resampler, which
        // is emptied after it. The flushed flag makes this happen once per restart.
        if (r.sourceDone) {
            if (!r.flushed) {
                r.flushed = true;
                if (r.aac)
                    r.aac->flush();
                flushResampler(r, p);
            }
            return;
        }
        Media* media = p.media;
        // Sample numbers start at 1, so the last valid one equals the count. The tails are flushed
        // on the next call.
        if (r.nextSample > media->sampleCount()) {
            r.sourceDone = true;
            return;
        }
        if (r.aac) {
            if (MovieStatus st = media->sample(r.nextSample, &r.sample, 1, true); !st.ok())
                throw SourceError{st.code};
            ++r.nextSample;
            try {
                r.aac->decodePacket(r.sample.data);
            } catch (const VMRException&) {
                throw SourceError{MovieErr::invalidMedia};
            }
            return;
        }
        const int bytesPerFrame = int(p.description.pcmBytesPerFrame());
        // The width of one channel's sample is derived from the frame size. It must divide evenly
        // and fit pcmSample's 8 bytes, or the loop below would read at wrong offsets.
        const int bytes = p.channels > 0 ? bytesPerFrame / p.channels : 0;
        if (bytes < 1 || bytes > 8 || bytes * p.channels != bytesPerFrame)
            throw SourceError{MovieErr::invalidSampleDescription};
        if (MovieStatus st = media->sample(r.nextSample, &r.sample, kPCMReadFrames, true); !st.ok())
            throw SourceError{st.code};
        // A read may return fewer samples than asked for, so the count it reports moves the
        // position.
        r.nextSample += r.sample.numberOfSamples;
        // Limited by the bytes that really came and by the staging buffers; an incomplete frame at
        // the end is ignored.
        const int frames = int(std::min<qsizetype>(r.sample.data.size() / bytesPerFrame, kPCMReadFrames));
        const bool isFloat = p.description.pcmIsFloat();
        const bool big = p.description.pcmIsBigEndian();
        const bool unsigned8 = p.description.format == fourCC("raw ");
        const auto* src = reinterpret_cast<const uint8_t*>(r.sample.data.constData());
        // Splits the interleaved frames into one float buffer per channel.
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < p.channels; ++c)
                r.staging[size_t(c)][size_t(i)] =
                    pcmSample(src + qsizetype(i) * bytesPerFrame + c * bytes, bytes, isFloat, big, unsigned8);
        const float* planes[64];
        for (int c = 0; c < p.channels; ++c)
            planes[c] = r.staging[size_t(c)].data();
        pushStored(r, p, planes, frames);
    }

    // Adds `frames` output frames of piece `index`, playing from output frame `at`, into the mix
    // at `offset`.
    void mixPiece(TrackState& t, int index, int64_t at, int frames, int offset)
    {
        Reader& r = t.reader;
        // Sequential reading continues from the FIFO. Any other piece or position, as after a
        // seek, needs a fresh start.
        if (r.piece != index || r.position != at)
            restart(t, index, at);
        while (r.available() < frames && !r.flushed)
            readMore(t);
        const Piece& p = t.pieces[index];
        // Less than asked for is possible only once the source has been flushed.
        const int have = int(std::min<int64_t>(frames, r.available()));
        for (int o = 0; o < format.channels; ++o) {
            float* dst = mix[size_t(o)].data() + offset;
            for (int c = 0; c < p.channels; ++c) {
                const float g = p.matrix[size_t(o) * size_t(p.channels) + size_t(c)];
                if (g == 0.0f)
                    continue;
                const float* src = r.fifo[size_t(c)].data() + r.head;
                for (int i = 0; i < have; ++i)
                    dst[i] += g * src[i];
            }
        }
        // A source shorter than its edit leaves silence; the frames count as played.
        r.head += size_t(have);
        // Moves by the full request even when the source fell short, so the next chunk still
        // counts as sequential and does not restart the piece.
        r.position = at + frames;
        // Here everything in the FIFO has been used, so it can be emptied outright.
        if (frames > have) {
            for (auto& c : r.fifo)
                c.clear();
            r.head = 0;
        } else if (r.head > 65536 && r.head * 2 > r.fifo[0].size()) {
            // Played frames are removed only when there are more than 65536 of them and they make
            // up over half of the FIFO, so less is moved than is thrown away.
            for (auto& c : r.fifo)
                c.erase(c.begin(), c.begin() + qsizetype(r.head));
            r.head = 0;
        }
    }

    void mixTrack(TrackState& t, int64_t at, int frames)
    {
        const int64_t end = at + frames;
        for (int i = 0; i < t.pieces.size(); ++i) {
            const Piece& p = t.pieces[i];
            // Pieces outside the chunk are passed over, as are those whose range rounded to no
            // frames. Where no piece plays, the zeros that fill put into the mix remain as
            // silence.
            if (p.outEnd <= at || p.outStart >= end || p.outEnd <= p.outStart)
                continue;
            // For a chunk from 4096 to 8192 and a piece from 6000 to 20000, 2192 frames are mixed
            // at offset 1904.
            const int64_t from = std::max(at, p.outStart);
            const int64_t to = std::min(end, p.outEnd);
            mixPiece(t, i, from, int(to - from), int(from - at));
        }
    }

    // offset counts frames from the start of the caller's buffers, since one fill may write
    // several chunks.
    void writeOutput(uint8_t* const* buffers, int frames, int64_t offset)
    {
        const int bps = format.bytesPerSample();
        const int channels = format.channels;
        for (int c = 0; c < channels; ++c) {
            const float* src = mix[size_t(c)].data();
            uint8_t* dst;
            qsizetype step;
            if (format.interleaved) {
                dst = buffers[0] + offset * qsizetype(bps) * channels + qsizetype(c) * bps;
                step = qsizetype(bps) * channels;
            } else {
                dst = buffers[c] + offset * qsizetype(bps);
                step = bps;
            }
            // The mix already has this form, so it is copied whole. A step of 4 covers planar
            // floats and interleaved mono; other formats are converted sample by sample.
            if (format.type == SampleType::Float32 && !format.bigEndian && step == 4) {
                std::memcpy(dst, src, size_t(frames) * 4);
                continue;
            }
            for (int i = 0; i < frames; ++i, dst += step)
                storeSample(dst, src[i], format);
        }
    }
};

MovieAudioExtraction::MovieAudioExtraction(const MovieDocument& movie) : d(std::make_unique<Private>())
{
    d->timeScale = movie.timeScale();
    // Disabled tracks are left out altogether and do not lengthen the extraction either.
    for (const DocumentTrack* t : movie.tracksOfMediaType(MediaType::Sound))
        if (t->isEnabled())
            d->addTrack(t->segments());
    d->initialFormat();
}

MovieAudioExtraction::MovieAudioExtraction(QList<SegmentList> soundTracks, int32_t timeScale)
    : d(std::make_unique<Private>())
{
    // Every conversion between timeline and output frames rests on this scale.
    if (timeScale <= 0)
        throwMovieError(MovieErr::paramErr, QStringLiteral("An audio extraction needs a positive time scale"));
    d->timeScale = timeScale;
    for (const SegmentList& t : soundTracks)
        d->addTrack(t);
    d->initialFormat();
}

MovieAudioExtraction::~MovieAudioExtraction() = default;

codec::PCMFormat MovieAudioExtraction::streamFormat() const
{
    return d->format;
}

// A refused format changes nothing. The range test is negated as a whole so that a rate that is
// not a number is refused too.
int MovieAudioExtraction::setStreamFormat(const codec::PCMFormat& format)
{
    // The resampler's range bounds the rates that can be produced.
    if (format.channels < 1 || format.channels > kMaxChannels || !(format.sampleRate >= 1000 && format.sampleRate <= 768000))
        return MovieErr::paramErr;
    const int oldRate = d->outRate();
    const int oldChannels = d->format.channels;
    d->format = format;
    // The rate is kept whole because all frame arithmetic uses whole rates.
    d->format.sampleRate = std::round(format.sampleRate);
    // The position counts output frames, so it is converted to stay at the same moment: frame
    // 44100 at 44100 Hz becomes frame 48000 at 48000 Hz.
    d->position = rescaleTime(d->position, oldRate, d->outRate());
    // A layout set by the caller survives as long as its channel count still fits.
    if (format.channels != oldChannels || layoutChannels(d->layout) != format.channels)
        d->layout = standardLayout(format.channels);
    d->applyFormat();
    return MovieErr::noErr;
}

QByteArray MovieAudioExtraction::channelLayout() const
{
    return d->layout;
}

// The layout is only stored and reported back. The gains depend on the channel counts alone, so
// setting it does not alter the mix.
int MovieAudioExtraction::setChannelLayout(const QByteArray& layout)
{
    if (layoutChannels(layout) != d->format.channels)
        return MovieErr::paramErr;
    d->layout = layout;
    return MovieErr::noErr;
}

int32_t MovieAudioExtraction::timeScale() const
{
    return d->timeScale;
}

// Rounded to the timeline scale, which is usually coarser than output frames, so setting the
// returned time again can move the position slightly.
int64_t MovieAudioExtraction::currentTime() const
{
    return rescaleTime(d->position, d->outRate(), d->timeScale);
}

// The Readers are not touched: mixPiece notices that the position no longer matches and restarts
// them. The duration itself is accepted; the next fill then yields 0 frames and reports
// completion.
int MovieAudioExtraction::setCurrentTime(int64_t time)
{
    if (time < 0 || time > d->duration)
        return MovieErr::paramErr;
    d->position = rescaleTime(time, d->timeScale, d->outRate());
    return MovieErr::noErr;
}

int64_t MovieAudioExtraction::remainingDuration() const
{
    return std::max<int64_t>(0, d->duration - currentTime());
}

// On entry frames is the room in the buffers, on return the number of frames written, which may be
// less at the end or after an error. Asking for 0 frames is valid and only tells whether the end
// is reached.
int MovieAudioExtraction::fill(int64_t* frames, uint8_t* const* buffers, int bufferCount, bool* complete)
{
    if (complete)
        *complete = false;
    if (!frames || *frames < 0)
        return MovieErr::paramErr;
    if (!buffers || bufferCount < d->format.bufferCount())
        return MovieErr::paramErr;
    for (int b = 0; b < d->format.bufferCount(); ++b)
        if (!buffers[b] && *frames > 0)
            return MovieErr::paramErr;
    const int64_t end = d->endFrame();
    // Never negative, even if rounding has put the position past the last frame.
    const int64_t wanted = std::min(*frames, std::max<int64_t>(0, end - d->position));
    int64_t done = 0;
    int status = MovieErr::noErr;
    try {
        while (done < wanted) {
            const int n = int(std::min<int64_t>(kChunkFrames, wanted - done));
            // The tracks add into the mix, so the part used by this chunk must start at zero.
            for (auto& c : d->mix)
                std::fill(c.begin(), c.begin() + n, 0.0f);
            for (TrackState& t : d->tracks)
                d->mixTrack(t, d->position, n);
            d->writeOutput(buffers, n, done);
            // The position moves only after the chunk has been written. An error inside a chunk
            // thus leaves position and done at the last complete one, and the frames before it are
            // still delivered.
            d->position += n;
            done += n;
        }
    } catch (const SourceError& e) {
        // A source error without a code must not look like success.
        status = e.code ? e.code : MovieErr::invalidMedia;
    } catch (const VMRException& e) {
        status = movieErrorCode(e);
    }
    // When a chunk fails, some tracks may already have read past the position that the next fill
    // resumes from.
    if (status != MovieErr::noErr)
        for (TrackState& t : d->tracks)
            t.reader.reset(); // the next fill starts its pieces over

    *frames = done;
    if (complete)
        *complete = d->position >= end;
    return status;
}
