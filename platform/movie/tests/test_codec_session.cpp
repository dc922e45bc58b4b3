// The image compression session's handling of its source frames.
#include "ImageCompression.h"
#include "PixelConverter.h"

#include <QList>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {
constexpr int kW = 96;
constexpr int kH = 64;
constexpr int kFrameDuration = 20; // time scale 600: 30 fps
} // namespace

// A session made without source attributes takes each frame in the format it comes in, and the
// codec converts it once to what it encodes: a 'yuv2' frame is not taken through 32-bit RGB first,
// which would cost a conversion each way and blur its colours.
TEST(CompressionSessionSource, WithoutAttributesAFrameIsTakenInItsOwnFormat)
{
    ImageBuffer src(codec::PixelFormat::UYVY422, kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW * 2; ++x)
            src.data()[y * src.stride() + x] = uint8_t(16 + (x * 7 + y * 13) % 220);
    QList<QByteArray> out;
    auto collect = [](void* refCon, icm::CompressionSession*, icm::OSStatus status, const icm::EncodedFrameRef& frame, void*) {
        if (status == 0 && frame)
            static_cast<QList<QByteArray>*>(refCon)->append(frame->data);
        return icm::OSStatus(0);
    };
    std::unique_ptr<icm::CompressionSession> session;
    QString error;
    ASSERT_EQ(icm::CompressionSession::create(kW, kH, codec::fourCC("2vuy"), 600, nullptr, nullptr, {collect, &out}, &session, &error), 0)
        << error.toStdString();
    icm::SourceFrame frame;
    frame.planes = src.planes();
    frame.format = codec::PixelFormat::UYVY422;
    frame.width = kW;
    frame.height = kH;
    for (int64_t t : {0, kFrameDuration})
        ASSERT_EQ(session->encodeFrame(frame, t, kFrameDuration,
                                       icm::ValidTime::DisplayTimeStampIsValid | icm::ValidTime::DisplayDurationIsValid, nullptr,
                                       nullptr, nullptr),
                  0);
    ASSERT_EQ(session->completeFrames(true, 0, 0), 0);
    ASSERT_EQ(out.size(), 2);
    for (const QByteArray& sample : out) {
        ASSERT_EQ(sample.size(), kW * kH * 2);
        for (int y = 0; y < kH; ++y)
            ASSERT_EQ(0, memcmp(sample.constData() + y * kW * 2, src.data() + y * src.stride(), kW * 2)) << "row " << y;
    }
}


// A screen that stands still for a long time: a minute and a half of slots that repeat one
// picture, more than the session holds frames in flight, between two changes. Every slot comes
// out, each frame's pixels are given back once, and nothing is refused.
TEST(CompressionSessionSource, ALongRunOfRepeatedFramesAllComeOut)
{
    constexpr int kRepeats = 2700;
    // Big enough for the encoder to run its frame threads and hold frames back.
    constexpr int kW = 640, kH = 368;
    const auto picture = [](int seed) {
        ImageBuffer img(codec::PixelFormat::UYVY422, kW, kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW * 2; ++x)
                img.data()[y * img.stride() + x] = uint8_t(16 + (x * 7 + y * 13 + seed * 41) % 220);
        return img;
    };
    struct Out {
        std::vector<int64_t> times;
        int failures = 0;
        std::multiset<intptr_t> released;
    } out;
    auto collect = [](void* refCon, icm::CompressionSession*, icm::OSStatus status, const icm::EncodedFrameRef& frame, void*) {
        auto* o = static_cast<Out*>(refCon);
        if (status == 0 && frame)
            o->times.push_back(frame->displayTimeStamp);
        else
            ++o->failures;
        return icm::OSStatus(0);
    };
    icm::CompressionSessionOptions options;
    ASSERT_EQ(options.setAllowTemporalCompression(true), 0);
    const int32_t delay = 8; // a live recording's
    ASSERT_EQ(options.setProperty(icm::kOptionsPropertyClass, icm::Property::MaxFrameDelayCount, 4, &delay), 0);
    std::unique_ptr<icm::CompressionSession> session;
    QString error;
    ASSERT_EQ(icm::CompressionSession::create(kW, kH, codec::fourCC("avc1"), 600, &options, nullptr, {collect, &out}, &session,
                                              &error),
              0)
        << error.toStdString();
    const icm::SourceTrackingCallbackRecord tracking{[](void* refCon, uint32_t flags, void* frame) {
                                                         if (flags & icm::SourceTracking::ReleasedPixelBuffer)
                                                             static_cast<Out*>(refCon)->released.insert(intptr_t(frame));
                                                     },
                                                     &out};
    const ImageBuffer first = picture(1), second = picture(2);
    int64_t t = 0;
    intptr_t submission = 0;
    const auto submit = [&](const ImageBuffer& img, bool repeat) {
        icm::SourceFrame frame;
        frame.planes = img.planes();
        frame.format = codec::PixelFormat::UYVY422;
        frame.width = kW;
        frame.height = kH;
        icm::FrameOptions o;
        o.repeatsPreviousFrame = repeat;
        ASSERT_EQ(session->encodeFrame(frame, t, kFrameDuration,
                                       icm::ValidTime::DisplayTimeStampIsValid | icm::ValidTime::DisplayDurationIsValid, &o,
                                       &tracking, reinterpret_cast<void*>(++submission)),
                  0)
            << "slot " << t / kFrameDuration << ": " << session->lastErrorText().toStdString();
        t += kFrameDuration;
    };
    submit(first, false);
    for (int i = 0; i < kRepeats; ++i)
        submit(first, true);
    submit(second, false);
    submit(second, true);
    ASSERT_EQ(session->completeFrames(true, 0, 0), 0);
    EXPECT_EQ(out.failures, 0);
    ASSERT_EQ(out.times.size(), size_t(kRepeats + 3));
    for (size_t i = 0; i < out.times.size(); ++i)
        EXPECT_EQ(out.times[i], int64_t(i) * kFrameDuration) << "in decode order, sample " << i;
    EXPECT_EQ(out.released.size(), size_t(submission));
    for (intptr_t n = 1; n <= submission; ++n)
        EXPECT_EQ(out.released.count(n), 1u) << "submission " << n;
}

// The changed pixels a frame's options tell reach the encoder as areas: bands of rows, each with
// the columns changed in it (all of them unless told). A live H.264 stream takes them at their
// word, so its samples differ from those of the pictures sent whole exactly when the areas miss
// the change.
TEST(CompressionSessionSource, TheChangedAreasOfAFramesOptionsReachTheEncoder)
{
    constexpr int kW = 320, kH = 176;
    ImageBuffer before(codec::PixelFormat::UYVY422, kW, kH), after(codec::PixelFormat::UYVY422, kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW * 2; ++x) {
            const uint8_t v = uint8_t(16 + (x * 7 + y * 13) % 220);
            before.data()[y * before.stride() + x] = v;
            // Rows 40..55, columns 100..139 change.
            after.data()[y * after.stride() + x] = y >= 40 && y < 56 && x >= 200 && x < 280 ? uint8_t(255 - v) : v;
        }
    using Areas = std::vector<codec::ChangedArea>;
    const Areas wholeRows{{40, 56}}, rowsThatMiss{{120, 130}};
    const Areas trueAreas{{40, 56, 100, 140}}, falseAreas{{40, 56, 200, 240}}; // the right rows, other columns
    const Areas beside{{120, 130}, {40, 56, 100, 140}};
    struct Case {
        const char* name;
        const Areas* areas;
        bool differs;
    } cases[] = {
        {"nothing told", nullptr, false},
        {"whole rows", &wholeRows, false},
        {"rows that miss the change", &rowsThatMiss, true},
        {"the areas", &trueAreas, false},
        {"columns that miss the change", &falseAreas, true},
        {"the areas beside others", &beside, false},
    };
    auto collect = [](void* refCon, icm::CompressionSession*, icm::OSStatus status, const icm::EncodedFrameRef& frame, void*) {
        if (status == 0 && frame)
            static_cast<QList<QByteArray>*>(refCon)->append(frame->data);
        return icm::OSStatus(0);
    };
    QList<QByteArray> whole;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        icm::CompressionSessionOptions options;
        ASSERT_EQ(options.setAllowTemporalCompression(true), 0);
        const int32_t delay = 8; // a live recording's
        ASSERT_EQ(options.setProperty(icm::kOptionsPropertyClass, icm::Property::MaxFrameDelayCount, 4, &delay), 0);
        QList<QByteArray> out;
        std::unique_ptr<icm::CompressionSession> session;
        QString error;
        ASSERT_EQ(icm::CompressionSession::create(kW, kH, codec::fourCC("avc1"), 600, &options, nullptr, {collect, &out},
                                                  &session, &error),
                  0)
            << error.toStdString();
        int64_t t = 0;
        for (const ImageBuffer* img : {&before, &after}) {
            icm::SourceFrame frame;
            frame.planes = img->planes();
            frame.format = codec::PixelFormat::UYVY422;
            frame.width = kW;
            frame.height = kH;
            icm::FrameOptions o;
            if (img == &after) {
                o.changedAreas = c.areas;
            }
            ASSERT_EQ(session->encodeFrame(frame, t, kFrameDuration,
                                           icm::ValidTime::DisplayTimeStampIsValid | icm::ValidTime::DisplayDurationIsValid,
                                           &o, nullptr, nullptr),
                      0);
            t += kFrameDuration;
        }
        ASSERT_EQ(session->completeFrames(true, 0, 0), 0);
        ASSERT_EQ(out.size(), 2);
        if (whole.isEmpty())
            whole = out;
        EXPECT_EQ(out != whole, c.differs);
    }
}
