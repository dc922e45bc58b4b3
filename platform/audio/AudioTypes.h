#pragma once
// Value types of the audio hardware layer: device IDs, property codes, status codes, the error
// that every failing hardware call throws, time stamps, buffer lists and channel layouts. The
// numbering follows the conventions that the rest of the system was written against (four-character
// property codes, channel label numbers), so that log lines and stored layouts keep their meaning.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using AudioDeviceID = uint32_t;    // 0 is never a device
using AudioPropertyCode = uint32_t; // a four-character code
using AudioStatus = int32_t;        // 0 = no error, else a four-character code

constexpr uint32_t audioFourCC(const char (&c)[5])
{
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8)
           | uint32_t(uint8_t(c[3]));
}
// "dev#" for 'dev#'; codes with unprintable bytes as the decimal number.
QString audioCodeToString(uint32_t code);

inline constexpr AudioDeviceID kAudioDeviceUnknown = 0;
inline constexpr uint32_t kAudioMasterElement = 0;           // element i > 0 is channel i of a section
inline constexpr uint32_t kAudioElementWildcard = 0xFFFFFFFF;
inline constexpr AudioPropertyCode kAudioPropertyWildcard = audioFourCC("****");

// Sections of a device. The numbers are the ones callers pass as "section" (0 output, 1 input).
enum class AudioSection : uint32_t { Output = 0, Input = 1 };
inline AudioSection audioSection(bool input) { return input ? AudioSection::Input : AudioSection::Output; }

enum class AudioDefaultDevice { Input, Output, SystemOutput };

// Status codes.
inline constexpr AudioStatus kAudioNoError = 0;
inline constexpr AudioStatus kAudioNotRunningError = AudioStatus(audioFourCC("stop"));     // no sound server
inline constexpr AudioStatus kAudioUnspecifiedError = AudioStatus(audioFourCC("what"));
inline constexpr AudioStatus kAudioUnknownPropertyError = AudioStatus(audioFourCC("who?"));
inline constexpr AudioStatus kAudioBadDeviceError = AudioStatus(audioFourCC("!dev"));      // no such device
inline constexpr AudioStatus kAudioIllegalOperationError = AudioStatus(audioFourCC("nope"));
inline constexpr AudioStatus kAudioUnsupportedOperationError = AudioStatus(audioFourCC("unop"));

// Property codes that the layer announces. System notices carry the first four; device notices
// the others.
inline constexpr AudioPropertyCode kAudioPropertyDevices = audioFourCC("dev#");
inline constexpr AudioPropertyCode kAudioPropertyDefaultInputDevice = audioFourCC("dIn ");
inline constexpr AudioPropertyCode kAudioPropertyDefaultOutputDevice = audioFourCC("dOut");
inline constexpr AudioPropertyCode kAudioPropertyDefaultSystemOutputDevice = audioFourCC("sOut");
inline constexpr AudioPropertyCode kAudioPropertyDeviceIsAlive = audioFourCC("livn");
inline constexpr AudioPropertyCode kAudioPropertyName = audioFourCC("lnam");
inline constexpr AudioPropertyCode kAudioPropertyStreamConfiguration = audioFourCC("slay");
inline constexpr AudioPropertyCode kAudioPropertyNominalSampleRate = audioFourCC("nsrt");
inline constexpr AudioPropertyCode kAudioPropertyVolumeScalar = audioFourCC("volm");
inline constexpr AudioPropertyCode kAudioPropertyMute = audioFourCC("mute");
inline constexpr AudioPropertyCode kAudioPropertyDataSource = audioFourCC("ssrc");
inline constexpr AudioPropertyCode kAudioPropertyLatency = audioFourCC("ltnc");
inline constexpr AudioPropertyCode kAudioPropertyPreferredChannelLayout = audioFourCC("srnd");

// Transport types.
inline constexpr uint32_t kAudioTransportBuiltIn = audioFourCC("bltn");
inline constexpr uint32_t kAudioTransportUSB = audioFourCC("usb ");
inline constexpr uint32_t kAudioTransportBluetooth = audioFourCC("blue");
inline constexpr uint32_t kAudioTransportVirtual = audioFourCC("virt");
inline constexpr uint32_t kAudioTransportUnknown = 0;

// Channel label numbers.
inline constexpr uint32_t kAudioChannelLabelUnused = 0;
inline constexpr uint32_t kAudioChannelLabelLeft = 1;
inline constexpr uint32_t kAudioChannelLabelRight = 2;
inline constexpr uint32_t kAudioChannelLabelCenter = 3;
inline constexpr uint32_t kAudioChannelLabelMono = 42;
inline constexpr uint32_t kAudioChannelLabelDiscrete0 = 0x10000; // discrete channel n = this + n
inline constexpr uint32_t kAudioChannelLabelUnknown = 0xFFFFFFFF;

// Thrown by every hardware call that fails; carries the status code.
class AudioHardwareError : public std::runtime_error {
public:
    AudioHardwareError(AudioStatus status, const QString& what);
    AudioStatus status() const { return status_; }

private:
    AudioStatus status_;
};

// A device clock reading. flags say which fields are valid.
struct AudioTimeStamp {
    double sampleTime = 0;
    uint64_t hostTime = 0; // CLOCK_MONOTONIC nanoseconds, the host clock of the system
    double rateScalar = 0;
    uint32_t flags = 0;
};
inline constexpr uint32_t kAudioTimeStampSampleTimeValid = 1;
inline constexpr uint32_t kAudioTimeStampHostTimeValid = 2;
inline constexpr uint32_t kAudioTimeStampRateScalarValid = 4;

// Sample buffers as the capture engine hands them over: one buffer per channel for deinterleaved
// 32-bit float samples. A list with n buffers is allocated with audioBufferListSize(n) bytes.
struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};
constexpr size_t audioBufferListSize(uint32_t buffers)
{
    return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers ? buffers : 1);
}

// Channel layouts: one block of 12 + 20 x n bytes, as stored with movies and given to converters.
struct AudioChannelDescription {
    uint32_t mChannelLabel;
    uint32_t mChannelFlags;
    float mCoordinates[3];
};
struct AudioChannelLayout {
    uint32_t mChannelLayoutTag; // 0 = the descriptions below say it all
    uint32_t mChannelBitmap;
    uint32_t mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};
static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);
constexpr uint32_t audioChannelLayoutSize(uint32_t descriptions) { return 12 + 20 * descriptions; }
inline constexpr uint32_t kAudioChannelLayoutTagUseChannelDescriptions = 0;
