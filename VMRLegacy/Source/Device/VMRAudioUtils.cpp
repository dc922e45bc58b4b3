/*
 * Turns audio status codes into exceptions, builds and frees audio buffer lists, and works out
 * ring-buffer lengths. A failed status passes through formatForStatus, is filled with the caller's
 * arguments by checkError in the header, and ends in raiseStatus, which throws. Allocation and
 * release rely on zero-filled memory, so that a half-built list can be freed by the ordinary
 * release path. Nothing is kept between calls.
 */
#include "VMRAudioUtils.h"

#include "VMRException.h"

#include <cstdlib>
#include <new>

namespace {

const QString kVMRAudio = QStringLiteral("VMRAudio");

// The formatted text is cut at this many UTF-8 bytes, on a character boundary.
constexpr qsizetype kMaxTextBytes = 1023;

QString clipped(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= kMaxTextBytes)
        return text;
    qsizetype n = kMaxTextBytes;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to a lead byte.
    // With a three-byte character starting at byte 1022, n goes from 1023 to 1022 and the whole
    // character is dropped.
    while (n > 0 && (uchar(utf8[n]) & 0xC0) == 0x80)
        --n;
    utf8.truncate(n);
    return QString::fromUtf8(utf8);
}

} // namespace

QString VMRAudioUtils::formatForStatus(int32_t status, const QString& format)
{
    if (status != kExclusiveAccessStatus)
        return format;
    // Spliced as text: the caller's format is filled later, once.
    QString f = QStringLiteral("some other application already has exclusive access to the device (%@)");
    return f.replace(QLatin1String("%@"), format);
}

void VMRAudioUtils::raiseStatus(int32_t status, const QString& text)
{
    // The same status is shown unsigned in hex and signed in decimal: -50 ends the text with
    // "0xffffffce/-50".
    throw VMRException(kVMRAudio, stringWithFormat("%@, 0x%x/%ld", clipped(text), uint32_t(status), long(status)));
}

AudioBufferList* VMRAudioUtils::allocateAudioBuffer(const AudioStreamBasicDescription* format, uint32_t frames)
{
    if (!format)
        throw VMRException(kVMRAudio, QStringLiteral("An AudioStreamBasicDescription must be supplied"));
    const bool nonInterleaved = format->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const uint32_t buffers = nonInterleaved ? format->mChannelsPerFrame : 1;
    // The zero fill matters beyond silence: every mData starts null, which the clean-up in the
    // loop below depends on.
    auto* list = static_cast<AudioBufferList*>(std::calloc(1, audioBufferListSize(buffers)));
    if (!list) {
        if (nonInterleaved)
            throw VMRException(kVMRAudio, stringWithFormat("Cannot allocate memory for audio buffer list, %ld channels",
                                                           long(format->mChannelsPerFrame)));
        // An interleaved format gets null here instead of an exception, so callers must check the
        // result too.
        return nullptr;
    }
    list->mNumberBuffers = buffers;
    // A non-interleaved format's bytes per frame are those of one channel.
    uint32_t bytesPerFrame = format->mBytesPerFrame;
    // Bits are rounded up to whole bytes: 24-bit interleaved stereo gives (24 + 7) / 8 * 2 = 6
    // bytes per frame.
    if (bytesPerFrame == 0)
        bytesPerFrame = (format->mBitsPerChannel + 7) / 8 * (nonInterleaved ? 1 : format->mChannelsPerFrame);
    const size_t bytes = size_t(frames) * bytesPerFrame;
    for (uint32_t i = 0; i < buffers; ++i) {
        AudioBuffer& b = list->mBuffers[i];
        b.mNumberChannels = nonInterleaved ? 1 : format->mChannelsPerFrame;
        b.mDataByteSize = uint32_t(bytes);
        // With no frames one byte is still requested, because calloc may return null for a size of
        // 0 and that would look like a failure.
        b.mData = std::calloc(1, bytes ? bytes : 1);
        if (!b.mData) {
            // mNumberBuffers is already set, and the buffers not reached yet hold null, which free
            // ignores.
            deallocateAudioBuffer(list);
            if (nonInterleaved)
                throw VMRException(kVMRAudio,
                                   stringWithFormat("Cannot allocate memory for audio buffer for channel %ld", long(i)));
            throw VMRException(kVMRAudio, QStringLiteral("Cannot allocate memory for interleaved audio buffer"));
        }
    }
    return list;
}

void VMRAudioUtils::deallocateAudioBuffer(AudioBufferList* list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
        std::free(list->mBuffers[i].mData);
    std::free(list);
}

uint32_t VMRAudioUtils::bufferFrames(uint32_t sourceMaxBufferFrames, uint32_t destinationMaxBufferFrames,
                                     const AudioStreamBasicDescription& inFormat,
                                     const AudioStreamBasicDescription& outFormat, double seconds)
{
    // Example with 512 frames on both sides, 44100 Hz in and 48000 Hz out: a is 564, and the
    // destination's 564 become ceil(0.91875 * 564) = 519 input frames. The least is 564 + 519 + 16
    // = 1099, so 0.01 s (441 frames) gives 1099 and 0.1 s gives 4410.
    const auto a = uint32_t(std::ceil(1.1 * sourceMaxBufferFrames));
    const double b = std::ceil(1.1 * destinationMaxBufferFrames);
    // An output rate of 0 or less counts as equal to the input rate, which avoids a division by
    // zero.
    const double ratio = outFormat.mSampleRate > 0 ? inFormat.mSampleRate / outFormat.mSampleRate : 1.0;
    const auto bInInput = uint32_t(std::ceil(ratio * b));
    const double wanted = seconds * inFormat.mSampleRate;
    const double least = double(a) + double(bInInput) + (inFormat.mSampleRate != outFormat.mSampleRate ? 16 : 0);
    return uint32_t(std::max(wanted, least));
}
