// The image compression session's handling of its source frames.
#include "ImageCompression.h"
#include "PixelConverter.h"

#include <QList>

#include <gtest/gtest.h>

#include <cstring>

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

