#pragma once
// A track's audio format as a stream description, and its summary text. Thread-safe as the
// movie layer is.

#include "AudioStreamBasicDescription.h"

#include <QString>

class Track;

namespace QTTrackMVRAdditions {

// True when the track's first sample description is a sound format (linear PCM, AAC, ...).
bool fillInAudioStreamBasicDescription(Track* track, AudioStreamBasicDescription* format);
// Channels of that format; 0 when the track has none.
uint32_t numberOfAudioChannels(Track* track);
// "Linear PCM, 16 bit little-endian signed integer, 2 channels, 48000 Hz", "AAC, 2 channels,
// 44100 Hz"; empty when the track has no sound format.
QString formatSummary(Track* track);

} // namespace QTTrackMVRAdditions
