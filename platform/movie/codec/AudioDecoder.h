#pragma once
// Decoding of a sound track's packets back to linear PCM in the layout the caller asks for: AAC
// through libavcodec, the QuickTime PCM codes ('twos', 'sowt', 'in24', 'fl32', ...) through the
// converter alone.
//
// Threads: one thread drives a decoder; the PCM handler runs on it, inside decodePacket() and
// flush(), with buffers owned by the decoder and valid until it returns.

#include "CodecTypes.h"

#include <QByteArray>
#include <functional>
#include <memory>

struct AudioDecoderSettings {
    codec::FourCC format = codec::fourCC("aac "); // 'aac ', 'mp4a', or a PCM code
    double sampleRate = 44100; // of the stored audio
    int channels = 2;
    // AAC: the AudioSpecificConfig, or a whole 'esds' or 'wave' atom, or the sound description's
    // extension atoms holding one.
    QByteArray magicCookie;
    // Big-endian flag and sample type for 'lpcm' (Core Audio flags and bits per channel).
    uint32_t lpcmFlags = 0;
    int lpcmBitsPerChannel = 0;
    codec::PCMFormat output;   // what the handler receives
    int64_t discardFrames = 0; // leading frames (at the stored rate) to drop: the encoder's priming
};

class AudioDecoder {
public:
    using PCMHandler = std::function<void(const void* const* buffers, int frames)>;

    // Throws "CodecNotAvailable", "InvalidArgument" (no cookie for AAC, bad format) or
    // "AudioDecoder" with libavcodec's error text.
    AudioDecoder(const AudioDecoderSettings& settings, PCMHandler handler);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // One packet (AAC) or any run of whole PCM frames. Throws "AudioDecoder" for data the decoder
    // rejects.
    void decodePacket(const uint8_t* data, qsizetype size);
    void decodePacket(const QByteArray& data)
    {
        decodePacket(reinterpret_cast<const uint8_t*>(data.constData()), data.size());
    }
    // Delivers what the decoder and the resampler still hold.
    void flush();

    int64_t framesDelivered() const; // at the output rate

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
