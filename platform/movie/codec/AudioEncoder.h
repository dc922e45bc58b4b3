#pragma once
// AAC encoding (libavcodec's native encoder) of linear PCM in any layout: the input goes through
// an AudioConverter to the encoder's rate and channels, and comes out as 1024-frame packets with
// the magic cookie and the 'esds'/'wave' atoms a QuickTime sound description carries.
//
// Threads: one thread drives an encoder; the packet handler runs on it, inside encode() and
// finish(). Buffers are sized at construction.

#include "CodecTypes.h"

#include <QByteArray>
#include <functional>
#include <memory>

struct AudioEncoderSettings {
    codec::FourCC format = codec::fourCC("aac "); // 'aac ' or 'mp4a'
    double sampleRate = 0;                        // 0 = the input's; must be a rate AAC has
    int channels = 0;                             // 0 = the input's (1 to 8)
    int bitRate = 0;                              // bits per second; 0 = 64 kbit/s per channel
    int maxFramesPerCall = 4096;                  // the chunk input is converted in
};

struct EncodedAudioPacket {
    QByteArray data;
    int64_t presentationTime = 0; // frames at the output rate; the first packet starts at -primingFrames()
    int64_t duration = 0;         // frames: always framesPerPacket(); the padding is remainderFrames()
};

// What a QuickTime sound sample description needs.
struct AudioFormatDescription {
    codec::FourCC formatID = 0;             // 'aac '
    codec::FourCC sampleDescriptionType = 0; // 'mp4a'
    double sampleRate = 0;
    int channels = 0;
    int framesPerPacket = 0;
    int bytesPerPacket = 0; // 0: packets vary in size
    QByteArray magicCookie; // the AudioSpecificConfig
    QByteArray esds;        // whole 'esds' atom (MPEG-4 style sample descriptions)
    QByteArray wave;        // whole 'wave' atom holding the 'esds' (QuickTime sound descriptions)
};

class AudioEncoder {
public:
    using PacketHandler = std::function<void(const EncodedAudioPacket&)>;

    // Throws "CodecNotAvailable", "InvalidArgument" (rate, channels) or "AudioEncoder" with
    // libavcodec's error text.
    AudioEncoder(const codec::PCMFormat& input, const AudioEncoderSettings& settings, PacketHandler handler);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Takes frames of input (one buffer per channel when planar); emits every packet completed.
    void encode(const void* const* buffers, int frames);
    // Encodes what is left, padding the last packet, and empties the encoder. No input after it.
    void finish();

    int framesPerPacket() const;
    // Frames of encoder delay at the start of the stream, to be skipped on playback.
    int primingFrames() const;
    // Frames of padding after the last real frame; known after finish().
    int64_t remainderFrames() const;
    int64_t inputFrames() const; // real frames taken, at the output rate
    int64_t packetsEmitted() const;

    QByteArray magicCookie() const;
    // Sizes and rates in the atoms are the settings' until finish(), then the measured ones.
    QByteArray esdsAtom() const;
    QByteArray waveAtom() const;
    AudioFormatDescription formatDescription() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
