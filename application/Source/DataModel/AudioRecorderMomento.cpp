/*
 * Builds a text key from a microphone's name, the computer-audio switch, the stream format and the
 * channel layout. The preset and the running recorder reach the same builder through their own
 * entry points, so two equal set-ups give the same characters. A field added or reordered there
 * changes both sides together.
 */
#include "AudioRecorderMomento.h"

#include "ASBDAndCookie.h"
#include "Format.h"
#include "Preset.h"
#include "VMRException.h"

#include <cstring>

QString AudioRecorderMomento::momentoForDevice(const AudioDevice* device, bool captureSystemAudio, ASBDAndCookie* format)
{
    // The missing device still yields a comparable key: with computer audio on it is "No Device
    // (it's nil):sa:1".
    if (!device)
        return stringWithFormat("%@:sa:%ld", QStringLiteral("No Device (it's nil)"), long(captureSystemAudio ? 1 : 0));
    QString key = stringWithFormat("%@:sa:%ld", device->deviceName(), long(captureSystemAudio ? 1 : 0));
    if (!format)
        return key;
    if (const AudioStreamBasicDescription* d = format->audioDescription()) {
        key += stringWithFormat("formatID:%ld", long(d->mFormatID));
        // The rate is cut to whole hertz, so 44100 and 44100.5 give the same key.
        key += stringWithFormat(":rate:%lld", (long long)d->mSampleRate);
        key += stringWithFormat(":flags:%ld", long(d->mFormatFlags));
        key += stringWithFormat(":bpp:%ld", long(d->mBytesPerPacket));
        key += stringWithFormat(":fpp:%ld", long(d->mFramesPerPacket));
        key += stringWithFormat(":bpp:%ld", long(d->mBytesPerPacket));
        key += stringWithFormat(":bpf:%ld", long(d->mBytesPerFrame));
        key += stringWithFormat(":cpf:%ld", long(d->mChannelsPerFrame));
        key += stringWithFormat(":bpc:%ld", long(d->mBitsPerChannel));
    }
    QByteArray layout;
    try {
        layout = format->channelLayout();
    } catch (const VMRException&) {
        // A layout that cannot be expanded leaves the key without its layout part.
    }
    // The fixed head must be present in full before it is copied out. Copying also avoids reading
    // the bytes through a misaligned structure pointer.
    if (layout.size() >= qsizetype(offsetof(AudioChannelLayout, mChannelDescriptions))) {
        AudioChannelLayout head;
        std::memcpy(&head, layout.constData(), offsetof(AudioChannelLayout, mChannelDescriptions));
        key += stringWithFormat(":ACL:Tag:%ld", long(head.mChannelLayoutTag));
        key += stringWithFormat(":bitmap:%ld", long(head.mChannelBitmap));
        key += stringWithFormat(":ndescs:%ld", long(head.mNumberChannelDescriptions));
        const char* descriptions = layout.constData() + offsetof(AudioChannelLayout, mChannelDescriptions);
        const qsizetype room = (layout.size() - qsizetype(offsetof(AudioChannelLayout, mChannelDescriptions))) /
                               qsizetype(sizeof(AudioChannelDescription));
        // The count in the head is not relied on beyond the bytes present. With a 12-byte head and
        // 20-byte descriptions, a 52-byte layout has room for (52 - 12) / 20 = 2, so a head that
        // claims 8 still gives two.
        const qsizetype n = std::min<qsizetype>(head.mNumberChannelDescriptions, room);
        for (qsizetype i = 0; i < n; ++i) {
            AudioChannelDescription desc;
            std::memcpy(&desc, descriptions + i * sizeof(AudioChannelDescription), sizeof desc);
            key += stringWithFormat(":ch%ld:label:%ld:flags:%ld", long(i), long(desc.mChannelLabel), long(desc.mChannelFlags));
        }
    }
    return key;
}

QString AudioRecorderMomento::momentoFor(Preset& preset)
{
    const AudioDevice::Ptr device = preset.microphoneDevice();
    // Without a microphone the format is left out, so changing the audio settings then leaves the
    // key the same.
    if (!device)
        return momentoForDevice(nullptr, preset.recordSystemAudio(), nullptr);
    ASBDAndCookie format(*preset.audioSettings());
    return momentoForDevice(device.get(), preset.recordSystemAudio(), &format);
}

QString AudioRecorderMomento::momentoForRecorder(const AudioRecorderMomentoSource& recorder)
{
    const AudioDevice::Ptr device = recorder.fromDevice();
    return momentoForDevice(device.get(), recorder.captureSystemAudio(), recorder.recordingFormat());
}
