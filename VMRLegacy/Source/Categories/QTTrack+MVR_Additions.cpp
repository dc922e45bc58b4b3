/*
 * Turns a track's first sample description into an AudioStreamBasicDescription and answers
 * questions from it. The channel count and the summary text both go through
 * fillInAudioStreamBasicDescription, so they agree on which tracks count as audio: when it returns
 * false, one gives 0 and the other an empty string.
 */
#include "QTTrack+MVR_Additions.h"

#include "Format.h"
#include "Media.h"
#include "Track.h"

namespace QTTrackMVRAdditions {

bool fillInAudioStreamBasicDescription(Track* track, AudioStreamBasicDescription* format)
{
    if (!track || !format || !track->media() || track->media()->sampleDescriptionCount() < 1)
        return false;
    const SampleDescription d = track->media()->sampleDescription(1);
    if (d.kind != SampleDescription::Kind::Sound || d.channels == 0)
        return false;
    // Filled in locally and assigned at the end, so the caller's format is untouched when the
    // answer is false.
    AudioStreamBasicDescription f;
    f.mSampleRate = d.sampleRate;
    f.mChannelsPerFrame = d.channels;
    if (d.isLinearPCM()) {
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagIsPacked | (d.pcmIsFloat() ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                         (d.pcmIsBigEndian() ? kAudioFormatFlagIsBigEndian : 0);
        f.mBytesPerFrame = d.pcmBytesPerFrame();
        f.mBytesPerPacket = f.mBytesPerFrame;
        f.mFramesPerPacket = 1;
        // Bytes per frame cover all channels: 4 bytes for 2 channels give 4 * 8 / 2 = 16 bits
        // each.
        f.mBitsPerChannel = d.channels ? f.mBytesPerFrame * 8 / d.channels : 0;
    } else {
        f.mFormatID = d.format == fourCC("mp4a") ? kAudioFormatMPEG4AAC : d.format;
        // Without a count in the description, AAC gets 1024 frames a packet; for other formats 0
        // means no fixed count.
        f.mFramesPerPacket = d.samplesPerPacket ? d.samplesPerPacket : (f.mFormatID == kAudioFormatMPEG4AAC ? 1024 : 0);
        // A compression ID of -2 marks packets of varying size, which 0 bytes per packet stands
        // for.
        f.mBytesPerPacket = d.compressionID == -2 ? 0 : d.bytesPerPacket;
    }
    *format = f;
    return true;
}

uint32_t numberOfAudioChannels(Track* track)
{
    AudioStreamBasicDescription f;
    return fillInAudioStreamBasicDescription(track, &f) ? f.mChannelsPerFrame : 0;
}

QString formatSummary(Track* track)
{
    AudioStreamBasicDescription f;
    if (!fillInAudioStreamBasicDescription(track, &f))
        return QString();
    const QString channels = f.mChannelsPerFrame == 1 ? QStringLiteral("1 channel")
                                                      : stringWithFormat("%u channels", f.mChannelsPerFrame);
    const QString rate = stringWithFormat("%g Hz", f.mSampleRate);
    if (f.mFormatID == kAudioFormatLinearPCM) {
        // Samples of one byte or less have no byte order to name.
        const QString endian = f.mBitsPerChannel <= 8 ? QString()
                               : (f.mFormatFlags & kAudioFormatFlagIsBigEndian) ? QStringLiteral("big-endian ")
                                                                                  : QStringLiteral("little-endian ");
        const QString kind = (f.mFormatFlags & kAudioFormatFlagIsFloat) ? QStringLiteral("float")
                                                                        : QStringLiteral("signed integer");
        return stringWithFormat("Linear PCM, %u bit %@%@, %@, %@", f.mBitsPerChannel, endian, kind, channels, rate);
    }
    const QString name = f.mFormatID == kAudioFormatMPEG4AAC ? QStringLiteral("AAC") : fourCCString(f.mFormatID);
    return stringWithFormat("%@, %@, %@", name, channels, rate);
}

} // namespace QTTrackMVRAdditions
