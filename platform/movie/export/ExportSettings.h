#pragma once
// What an export writes, read from a movie exporter's settings container (the atom container
// that the compression settings dialogs store). The root atoms used, big-endian:
//   'sptl' 14 bytes  video codec, codec component, depth (16 bits), spatial quality
//   'tprl' 12 bytes  temporal quality, frame rate (unsigned 16.16; 0: as recorded), key-frame rate
//   'drat' 16 bytes  data rate (bytes/s; 0: quality decides), frame duration, minimum qualities
//   'bfra'  1 byte   frame reordering allowed
//   'asbd' 40 bytes  sound format: rate (IEEE double), format, flags, bytes per packet, frames
//                    per packet, bytes per frame, channels, bits per channel, reserved
//   'arat'  4 bytes  AAC bit rate in bits per second (0: the encoder's choice)
//   'save' > 'fast'  1 byte: 1 writes the header before the media (fast start)
// Other atoms ('envi', 'enso', 'isiz', 'clay', ...) are accepted and ignored.
//
// Plain values; thread-safe.

#include "CodecTypes.h"
#include "MovieTypes.h"

#include <QByteArray>
#include <QString>

struct ExportVideoSettings {
    codec::FourCC codec = codec::fourCC("avc1");
    int quality = codec::kCodecQualityNormal; // 0..1024
    double maxFrameRate = 0;                  // frames per second; 0 keeps every frame
    int keyFrameInterval = 0;                 // 0: the codec's default
    int64_t bitRate = 0;                      // bits per second; 0: quality decides
    bool allowFrameReordering = true;
    QString preset;                           // x264 preset (see presetForQuality)
};

struct ExportAudioSettings {
    codec::FourCC format = codec::fourCC("aac "); // 'aac ' or 'lpcm'
    double sampleRate = 0;                        // 0: chosen from the source (exportSampleRate)
    int channels = 2;
    int bitRate = 128000;                         // AAC; 0 lets the encoder choose
    codec::PCMFormat pcm;                         // 'lpcm': the interleaved layout to write
};

struct ExportSettings {
    ExportVideoSettings video;
    ExportAudioSettings audio;
    bool fastStart = true;

    // Empty data gives the defaults: H.264 at normal quality with the "medium" preset, every
    // frame kept; AAC stereo at 128 kbit/s. paramErr for bytes that are not an atom container,
    // an atom of the wrong size, a codec or sound format that cannot be written here.
    static MovieStatus parse(const QByteArray& data, ExportSettings* out);

    // x264 preset for a quality: at most Low "veryfast", below Normal "fast", Normal to High
    // "medium", above High "slow". Better pictures are asked for with more time per frame.
    static QString presetForQuality(int quality);
};

// The AAC rate for a source rate: the source's own when it is 44.1 or 48 kHz, otherwise 44.1 kHz
// for the 11.025 kHz family and 48 kHz for everything else (no source: 48 kHz).
double exportSampleRate(double sourceRate);
// True for the sample rates AAC streams can have.
bool isAACSampleRate(double rate);
