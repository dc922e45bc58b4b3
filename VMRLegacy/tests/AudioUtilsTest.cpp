// The audio ring buffer's counts and results, the status check and buffer lists.

#include "VMRAudioUtils.h"
#include "VMRRingBuffer.h"

#include "VMRException.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace {

// A one-channel list over a vector of 16-bit samples.
struct MonoList {
    // The byte size is two per sample, so 512 samples give 1024. The list borrows the vector's
    // storage: the vector must outlive it and must not be resized.
    explicit MonoList(std::vector<int16_t>& samples)
    {
        list.mNumberBuffers = 1;
        list.mBuffers[0] = {1, uint32_t(samples.size() * 2), samples.data()};
    }
    AudioBufferList list;
};

// Consecutive values make each sample show its frame number: ramp(1000, 100) holds 1000 to 1099.
std::vector<int16_t> ramp(int from, int count)
{
    std::vector<int16_t> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), int16_t(from));
    return v;
}

// Refills in place: the list points at the vector's storage.
void refill(std::vector<int16_t>& v, int from)
{
    std::iota(v.begin(), v.end(), int16_t(from));
}

// Follows the count through a store, a partial fetch, an overrun and a reset.
TEST(VMRRingBuffer, CountsFramesStoredButNotFetched)
{
    VMRRingBuffer rb;
    rb.Allocate(1, 2, 1024);
    EXPECT_EQ(rb.NumberOfFramesInBuffer(), 0);
    std::vector<int16_t> in = ramp(0, 512);
    MonoList inList(in);
    ASSERT_EQ(rb.Store(&inList.list, 512, 0), 0);
    EXPECT_EQ(rb.NumberOfFramesInBuffer(), 512);
    std::vector<int16_t> out(256);
    MonoList outList(out);
    ASSERT_EQ(rb.Fetch(&outList.list, 256, 0, false), 0);
    EXPECT_EQ(rb.NumberOfFramesInBuffer(), 256);
    EXPECT_EQ(out, ramp(0, 256));

    // Far more stored than fetched: never more than the capacity.
    for (int i = 1; i <= 4; ++i) {
        // The start times continue the first store at 512, 1024, 1536 and 2048. Added up, 256 + 4
        // * 512 would be 2304 frames, but the count has to stop at the capacity of 1024.
        refill(in, 512 * i);
        ASSERT_EQ(rb.Store(&inList.list, 512, 512 * i), 0);
    }
    EXPECT_EQ(rb.NumberOfFramesInBuffer(), 1024);
    rb.ResetNumberOfFramesInBuffer();
    EXPECT_EQ(rb.NumberOfFramesInBuffer(), 0);
}

// Checks the result for each position a fetch can have against the stored range, then the data,
// the texts and a store that is too large.
TEST(VMRRingBuffer, FetchResultsAndTheirTexts)
{
    VMRRingBuffer rb;
    rb.Allocate(1, 2, 1024);
    std::vector<int16_t> in = ramp(0, 1000);
    MonoList inList(in);
    ASSERT_EQ(rb.Store(&inList.list, 1000, 0), 0);
    refill(in, 1000);
    ASSERT_EQ(rb.Store(&inList.list, 1000, 1000), 0); // holds 976 .. 2000, wrapped
    // Filled with 7 rather than 0, so that a zero found later must have been written by a fetch.
    std::vector<int16_t> out(100, 7);
    MonoList outList(out);
    // The stored range is 976 up to but excluding 2000. Fetching 100 frames from 1900 fits (0),
    // from 1950 runs past the end (1), from 2000 lies wholly after it (2), from 900 straddles the
    // start (-1) and from 500 ends before it (-2). With the last field true, the fetch from 1950
    // is accepted.
    struct Case {
        int64_t start;
        bool ahead;
        int result;
    } cases[] = {{1900, false, 0},  {1950, false, 1}, {2000, false, 2}, {900, false, -1},
                 {500, false, -2},  {1950, true, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(rb.Fetch(&outList.list, 100, c.start, c.ahead), c.result) << c.start;
    // The last one got what is there and silence after it.
    EXPECT_EQ(out[0], 1950);
    // Frames 1950 to 1999 are the 50 still stored, so index 49 is the last real sample.
    EXPECT_EQ(out[49], 1999);
    EXPECT_EQ(out[50], 0);
    // Storing began at frame 0 with room for 1024, so the frames 1000 to 1099 lie on both sides of
    // that boundary.
    ASSERT_EQ(rb.Fetch(&outList.list, 100, 1000, false), 0);
    EXPECT_EQ(out, ramp(1000, 100)) << "read across the wrap";

    EXPECT_EQ(VMRRingBuffer::ErrorCodeDescription(3), "OK");
    EXPECT_EQ(VMRRingBuffer::ErrorCodeDescription(0), "OK");
    EXPECT_EQ(VMRRingBuffer::ErrorCodeDescription(-2),
              "Way behind (entirely out of range, both fetch times are earlier than buffer start time)");
    EXPECT_EQ(VMRRingBuffer::ErrorCodeDescription(4),
              "CPU overload, the reader is unable to get enough CPU cycles to capture a consistent snapshot of the time bounds");
    // 4096 frames exceed the capacity of 1024. The list holds only 1000 samples, so the refusal
    // has to come before any copying.
    EXPECT_EQ(rb.Store(&inList.list, 4096, 5000), AudioRingBuffer::kTooMuch);
}

// Gives back a marker text when nothing is raised, so the caller's comparison fails with a
// readable message. Exceptions of other types pass through.
QString raisedReason(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "VMRAudio");
        return e.reason();
    }
    return QStringLiteral("(nothing raised)");
}

TEST(VMRAudioUtils, CheckErrorFormatsOnceAndAppendsTheStatus)
{
    VMRAudioUtils utils;
    // Status 0 must not raise; an exception here would fail the test.
    utils.checkError(0, "never %@", QStringLiteral("raised"));
    // The argument itself contains "%d" and "%@", which must come out untouched; a second
    // formatting pass would try to fill them. The status appears as 32-bit hex and as signed
    // decimal: -50 is 0xffffffce.
    EXPECT_EQ(raisedReason([&] { utils.checkError(-50, "Cannot start %@", QStringLiteral("100%d device %@")); }),
              "Cannot start 100%d device %@, 0xffffffce/-50");
    EXPECT_EQ(raisedReason([&] { utils.checkError(VMRAudioUtils::kExclusiveAccessStatus, "Open %@", QStringLiteral("Mic")); }),
              "some other application already has exclusive access to the device (Open Mic), 0xe00002c5/-536870203");
}

TEST(VMRAudioUtils, BufferListsAreSizedFromTheFormat)
{
    // The sizes are for 512 frames: 512 * 4 = 2048 bytes in each of two buffers when
    // non-interleaved, where bytesPerFrame covers one channel; 512 * 8 = 4096 for interleaved
    // float and 512 * 4 = 2048 for interleaved 16-bit.
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t bytesPerFrame;
        uint32_t buffers;
        uint32_t channelsPerBuffer;
        uint32_t bytes;
    } cases[] = {
        {"float, non-interleaved", kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, 4, 2, 1, 2048},
        {"float, interleaved", kAudioFormatFlagIsFloat, 8, 1, 2, 4096},
        {"16-bit, interleaved", kAudioFormatFlagIsSignedInteger, 4, 1, 2, 2048},
    };
    for (const Case& c : cases) {
        AudioStreamBasicDescription f;
        f.mSampleRate = 48000;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = c.flags | kAudioFormatFlagIsPacked;
        f.mChannelsPerFrame = 2;
        f.mBytesPerFrame = c.bytesPerFrame;
        f.mBitsPerChannel = (c.flags & kAudioFormatFlagIsSignedInteger) ? 16 : 32;
        AudioBufferList* list = VMRAudioUtils::allocateAudioBuffer(&f, 512);
        ASSERT_NE(list, nullptr) << c.name;
        ASSERT_EQ(list->mNumberBuffers, c.buffers) << c.name;
        for (uint32_t i = 0; i < list->mNumberBuffers; ++i) {
            EXPECT_EQ(list->mBuffers[i].mNumberChannels, c.channelsPerBuffer) << c.name;
            EXPECT_EQ(list->mBuffers[i].mDataByteSize, c.bytes) << c.name;
            const auto* d = static_cast<const uint8_t*>(list->mBuffers[i].mData);
            // New buffers must start out as silence.
            EXPECT_TRUE(std::all_of(d, d + c.bytes, [](uint8_t b) { return b == 0; })) << c.name;
        }
        VMRAudioUtils::deallocateAudioBuffer(list);
    }
    // Releasing null must do nothing.
    VMRAudioUtils::deallocateAudioBuffer(nullptr);
    EXPECT_EQ(raisedReason([] { VMRAudioUtils::allocateAudioBuffer(nullptr, 512); }),
              "An AudioStreamBasicDescription must be supplied");
}

TEST(VMRAudioUtils, RingBufferSizeCoversSecondsAndBothDeviceBuffers)
{
    // The size function accepts any device type with this method, so no audio hardware is needed.
    struct FakeDevice {
        uint32_t frames;
        uint32_t deviceMaxVariableBufferSizeInFrames() const { return frames; }
    };
    AudioStreamBasicDescription in, out;
    in.mSampleRate = out.mSampleRate = 44100;
    FakeDevice src{512}, dst{512};
    // Half a second is 22050 frames, more than the two device buffers together, so the duration
    // decides.
    EXPECT_EQ(VMRAudioUtils::bufferFramesForSource(src, dst, in, out, 0.5), 22050u);
    // Here the duration gives only 441 frames, so the device buffers decide, each 512-frame device
    // counting as 564.
    EXPECT_EQ(VMRAudioUtils::bufferFramesForSource(src, dst, in, out, 0.01), 564u + 564u);
    out.mSampleRate = 88200; // the destination's 564 frames are 282 input frames
    // The sum is 862, still above 441. The additional 16 is expected only here, where the two
    // rates differ.
    EXPECT_EQ(VMRAudioUtils::bufferFramesForSource(src, dst, in, out, 0.01), 564u + 282u + 16u);
}

} // namespace
