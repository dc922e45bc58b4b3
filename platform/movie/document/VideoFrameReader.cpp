/*
 * Finds the frame for a timeline time in a list built once by the constructor, then gets its
 * picture as cheaply as it can. Private::decode tries the current image, then the pending ones,
 * and only then feeds samples to the decompression session, going on from the last one or
 * restarting at a sync sample. The session answers through takeFrame, which compares each output
 * with wanted and fills current or pending. Pictures are matched by medium and display time, and
 * their buffers circulate through spare.
 */
#include "VideoFrameReader.h"

#include "Format.h"
#include "SegmentPieces.h"
#include "VMRException.h"
#include "VideoDecompressionSession.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Frames decoded past the one asked for (held back by reordering, or handed over by a flush)
// that are kept for the next calls; more than a reorder window never piles up in order.
constexpr size_t kMaxPendingFrames = 16;

using Entry = TimelineFrame;

MediaSample info(Media* media, int64_t number)
{
    MediaSample s;
    if (MovieStatus st = media->sample(number, &s, 1, false); !st.ok())
        throwMovieError(st.code, st.message);
    return s;
}

// The sync sample from which decoding reaches sample k shown at displayTime.
int64_t syncSampleFor(Media* media, int64_t k, int64_t displayTime)
{
    // Stops at sample 1 even if that one is not marked sync, so the result is a valid sample
    // number whenever n is.
    auto syncAtOrBefore = [&](int64_t n) {
        while (n > 1 && !info(media, n).isSync())
            --n;
        return n;
    };
    int64_t s = syncAtOrBefore(k);
    // A leading frame of an open group is shown before its sync sample and refers to the group before.
    if (s > 1) {
        const MediaSample x = info(media, s);
        // Example: sample k is shown at 300, but the sync sample found before it in decode order
        // is shown at 400. Decoding from there would lack k's references, so the search goes back
        // one more sync sample.
        if (x.decodeTime + x.displayOffset > displayTime)
            s = syncAtOrBefore(s - 1);
    }
    return s;
}

// Copies row by row because the two images may have different strides. Both must have the same
// format, and the target must be at least as large as the frame.
void copyImage(const DecodedFrame& f, ImageBuffer& to)
{
    const codec::PixelPlanes dst = to.planes();
    const int planes = codec::planeCount(f.format);
    for (int p = 0; p < planes; ++p) {
        // Planes after the first have half the rows and half the bytes per row, rounded up so that
        // odd sizes keep their last row and column: a width of 5 gives 3 bytes.
        const int rows = p == 0 ? f.height : (f.height + 1) / 2;
        const int bytes = p == 0 ? codec::minimumStride(f.format, f.width) : (f.width + 1) / 2;
        for (int y = 0; y < rows; ++y)
            std::memcpy(dst.data[p] + qsizetype(y) * dst.stride[p], f.planes.data[p] + qsizetype(y) * f.planes.stride[p],
                        size_t(bytes));
    }
}

} // namespace

struct VideoFrameReader::Private {
    SegmentList segments;
    int32_t timeScale = 600;
    codec::PixelFormat format = codec::PixelFormat::BGRA;
    QSize size;
    // Sorted by time and without overlaps, which the binary search in frameAt relies on.
    std::vector<Entry> entries;
    // Index of the entry that next() returns; frameAt moves it too.
    size_t cursor = 0;

    // Decoder state
    std::unique_ptr<VideoDecompressionSession> session;
    Media* sessionMedia = nullptr;
    int sessionDescription = 0;
    int64_t lastFed = 0;        // last sample fed, in decode order
    bool canGoOn = false;       // the sample after lastFed may be fed next
    int64_t lastOutput = INT64_MIN; // display time of the last frame the decoder handed over

    // Frames
    ImageBuffer current;
    Media* currentMedia = nullptr;
    int64_t currentDisplayTime = INT64_MIN;
    struct Pending {
        Media* media;
        int64_t displayTime;
        ImageBuffer image;
    };
    std::deque<Pending> pending;
    std::vector<ImageBuffer> spare;

    // Display time that decode is looking for. It must be set before samples are fed, since
    // takeFrame compares against it.
    int64_t wanted = 0;
    bool found = false;

    void decode(const Entry& e);
    void ensureSession(Media* media, int description);
    void takeFrame(const DecodedFrame& f);
    ImageBuffer freshBuffer();
    void recycle(ImageBuffer&& b) { spare.push_back(std::move(b)); }
    void dropPendingBefore(Media* media, int64_t displayTime);
    void fill(const Entry& e, Frame* frame) const
    {
        frame->time = e.time;
        frame->duration = e.duration;
        frame->image = &current;
    }
};

ImageBuffer VideoFrameReader::Private::freshBuffer()
{
    if (!spare.empty()) {
        ImageBuffer b = std::move(spare.back());
        spare.pop_back();
        return b;
    }
    return ImageBuffer(format, size.width(), size.height());
}

// Frames of another medium go as well. With a null medium nothing matches, so the whole queue is
// emptied.
void VideoFrameReader::Private::dropPendingBefore(Media* media, int64_t displayTime)
{
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->media != media || it->displayTime < displayTime) {
            recycle(std::move(it->image));
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs as the session's callback while decode feeds or flushes. lastOutput is updated even for
// frames that are then ignored, because decode uses it to tell whether a frame has already gone
// by.
void VideoFrameReader::Private::takeFrame(const DecodedFrame& f)
{
    lastOutput = f.displayTime;
    if (f.displayTime < wanted)
        return;
    if (f.displayTime == wanted && !found) {
        if (current.isNull())
            current = freshBuffer();
        copyImage(f, current);
        currentMedia = sessionMedia;
        currentDisplayTime = f.displayTime;
        found = true;
        return;
    }
    // Losing the oldest picture costs time but no correctness: if it is asked for later, its
    // display time is not past lastOutput, so decode starts over from a sync sample.
    if (pending.size() >= kMaxPendingFrames) {
        recycle(std::move(pending.front().image));
        pending.pop_front();
    }
    ImageBuffer b = freshBuffer();
    copyImage(f, b);
    pending.push_back(Pending{sessionMedia, f.displayTime, std::move(b)});
}

// A session serves one sample description of one medium. Replacing it clears canGoOn, since a new
// decoder has no reference frames and has to begin at a sync sample.
void VideoFrameReader::Private::ensureSession(Media* media, int description)
{
    if (session && sessionMedia == media && sessionDescription == description)
        return;
    session.reset();
    canGoOn = false;
    const SampleDescription desc = media->sampleDescription(description);
    VideoDecompressionSettings s = VideoDecompressionSettings::forDescription(desc, format);
    s.outputWidth = size.width();
    s.outputHeight = size.height();
    s.threadCount = 1;
    session = std::make_unique<VideoDecompressionSession>(s, [this](const DecodedFrame& f) { takeFrame(f); });
    sessionMedia = media;
    sessionDescription = description;
}

void VideoFrameReader::Private::decode(const Entry& e)
{
    if (!current.isNull() && currentMedia == e.media && currentDisplayTime == e.displayTime)
        return;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->media == e.media && it->displayTime == e.displayTime) {
            // The swap moves the picture into current without copying pixels, and the old buffer
            // goes back to spare.
            std::swap(current, it->image);
            recycle(std::move(it->image));
            pending.erase(it);
            currentMedia = e.media;
            currentDisplayTime = e.displayTime;
            dropPendingBefore(e.media, e.displayTime);
            return;
        }
    }
    dropPendingBefore(e.media, e.displayTime);

    Media* media = e.media;
    const int description = info(media, e.sample).descriptionIndex;
    ensureSession(media, description);
    const int64_t sync = syncSampleFor(media, e.sample, e.displayTime);
    // Going on from where the decoder is costs less than starting over, as long as the frame has
    // not gone by and no sync sample lies between.
    const bool resume = canGoOn && e.displayTime > lastOutput && sync <= lastFed + 1;
    // With lastFed at 40, a sync sample of 31 or 41 lets decoding go on at 41, while one of 61
    // restarts there and skips the samples between.
    if (!resume) {
        session->reset();
        lastFed = sync - 1;
        lastOutput = INT64_MIN;
        // Pending pictures came from the run being abandoned; kept, they could end up queued twice
        // once the restart passes them again.
        dropPendingBefore(nullptr, 0);
    }
    wanted = e.displayTime;
    found = false;
    const int64_t count = media->sampleCount();
    while (!found) {
        // After the last sample the flush makes the decoder hand over frames it held back for
        // reordering, and the wanted one may be among them. Feeding cannot continue after a flush,
        // so the next decode restarts.
        if (lastFed >= count) {
            session->flush();
            canGoOn = false;
            break;
        }
        MediaSample x;
        if (MovieStatus st = media->sample(lastFed + 1, &x, 1, true); !st.ok())
            throwMovieError(st.code, st.message);
        // This session was set up for one description, so it is flushed instead of being given
        // samples of another.
        if (x.descriptionIndex != description) {
            // The samples of another description begin: this run ends here.
            session->flush();
            canGoOn = false;
            break;
        }
        const int64_t shown = x.decodeTime + x.displayOffset;
        lastFed = x.sampleNumber;
        canGoOn = true;
        // The last argument is false for samples shown before the wanted time. They are still fed
        // because later frames may refer to them, though takeFrame would discard their pictures.
        session->decodeSample(x.data, x.decodeTime, shown, x.duration, x.isSync(), shown >= wanted);
    }
    if (!found)
        throwMovieError(MovieErr::invalidMedia,
                        stringWithFormat("The decoder gave no frame for sample %lld", (long long)e.sample));
}

VideoFrameReader::VideoFrameReader(SegmentList segments, int32_t timeScale, codec::PixelFormat format, QSize size)
    : d(std::make_unique<Private>())
{
    d->segments = std::move(segments);
    d->timeScale = timeScale > 0 ? timeScale : 600;
    d->format = format;
    d->size = size;
    // Without a usable size, the first segment whose medium has a sample description sets it for
    // the whole reader; frames of other segments are then output at that size too.
    if (d->size.isEmpty()) {
        for (const TrackSegment& s : d->segments) {
            if (s.track && s.track->media()->sampleDescriptionCount() > 0) {
                const SampleDescription desc = s.track->media()->sampleDescription(1);
                d->size = QSize(desc.width, desc.height);
                break;
            }
        }
    }
    d->entries = timelineFrames(d->segments, d->timeScale);
}

VideoFrameReader::~VideoFrameReader() = default;

// Goes through frameAt, which advances the cursor only on success. A frame that throws is
// therefore tried again by the following call.
bool VideoFrameReader::next(Frame* frame)
{
    if (d->cursor >= d->entries.size())
        return false;
    const Entry& e = d->entries[d->cursor];
    frameAt(e.time, frame);
    return true;
}

bool VideoFrameReader::frameAt(int64_t time, Frame* frame)
{
    // Finds the first entry starting after time and steps back one. With entries 0..50 and
    // 100..150, time 120 gives the second, while 70 steps back to the first and fails the end
    // check.
    auto it = std::upper_bound(d->entries.begin(), d->entries.end(), time,
                               [](int64_t t, const Entry& e) { return t < e.time; });
    if (it == d->entries.begin())
        return false;
    --it;
    const Entry& e = *it;
    if (time >= e.time + e.duration)
        return false;
    try {
        d->decode(e);
    } catch (const VMRException& x) {
        const QString track = e.media->track() ? e.media->track()->description() : QStringLiteral("(no track)");
        // Movie errors keep their own code, a missing codec becomes featureUnsupported, and other
        // failures count as invalidMedia.
        const int code = x.name() == kMovieExceptionName      ? movieErrorCode(x)
                         : x.name() == QLatin1String("CodecNotAvailable") ? MovieErr::featureUnsupported
                                                                          : MovieErr::invalidMedia;
        throwMovieError(code, stringWithFormat("Cannot decode the frame at %lld of %@: %@", (long long)time, track,
                                               x.reason()));
    }
    // Playback through next() carries on after the frame just fetched, so a caller can seek with
    // frameAt and then step.
    d->cursor = size_t(it - d->entries.begin()) + 1;
    d->fill(e, frame);
    return true;
}

int64_t VideoFrameReader::frameCount() const
{
    return int64_t(d->entries.size());
}
