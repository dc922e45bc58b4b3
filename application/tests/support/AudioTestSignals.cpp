/*
 * Makes sound inputs for tests: a PCM format passed through the audio settings component, and a
 * sine tone written to a raw file.
 */
#include "support/AudioTestSignals.h"

#include "AudioSettings_Leopard.h"
#include "AudioStreamFormat.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace testsupport {

ASBDAndCookie::Ptr pcmRecordingFormat()
{
    AudioStreamBasicDescription a;
    a.mFormatID = kAudioFormatLinearPCM;
    a.mSampleRate = 48000;
    a.mChannelsPerFrame = 2;
    a.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    a.mBitsPerChannel = 16;
    // Two channels of 2 bytes make a packed frame of 4; in linear PCM a packet is one frame.
    a.mBytesPerFrame = a.mBytesPerPacket = 4;
    a.mFramesPerPacket = 1;
    AudioSettings_Leopard settings;
    EXPECT_EQ(settings.audioComponent()->setOutputStreamDescription(a), 0);
    return ASBDAndCookie::initWithSettings(settings);
}

QString toneFile(const QTemporaryDir& dir, double frequency, double seconds)
{
    // Named by frequency alone, so a second tone of equal frequency in this directory replaces the
    // first.
    const QString path = dir.filePath(QStringLiteral("tone-%1.raw").arg(frequency));
    // Half a second gives 24000 frames, 48000 floats, 192000 bytes.
    std::vector<float> s(size_t(48000 * seconds) * 2);
    for (size_t f = 0; f < s.size() / 2; ++f)
        s[2 * f] = s[2 * f + 1] = float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(f) / 48000));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(reinterpret_cast<const char*>(s.data()), qint64(s.size() * 4));
    return path;
}

} // namespace testsupport
