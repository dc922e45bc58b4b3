#pragma once
// Judging recorded sound tracks: decode one audio track of a movie to mono float samples with
// ffmpeg, and measure the level of a tone in them (Goertzel filter).
#include <QString>

#include <vector>

namespace testsupport {
// The audio track `index` (0-based among the audio streams) at `rate`, mixed to mono, or only its
// channel `channel` (0-based) when one is given; empty when ffmpeg fails.
std::vector<float> decodeAudioTrack(const QString& path, int index, int rate, int channel = -1);
// The amplitude of a sine at `frequency` in the samples (about 0.5 for a sine of amplitude 0.5),
// averaged over tenths of a second so that a tone moved by a few hertz still counts.
double toneLevel(const std::vector<float>& samples, int rate, double frequency);
} // namespace testsupport
