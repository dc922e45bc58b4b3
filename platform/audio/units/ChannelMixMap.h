#pragma once
// The gain map between two channel layouts (the audio format services' mix map): map[i x out + o]
// is the gain from input channel i to output channel o. Channels with the same label meet at 1;
// a mono input feeds every left, right and centre output at 1; left and right inputs fold into
// a mono or centre output at 0.5 each; discrete channels meet by number. Unused and unknown
// labels take part in nothing. When no two channels meet, there is no map
// (kAudioFormatUnsupportedPropertyError), and the caller decides what to do.

#include "AudioUnitTypes.h"

// The bytes the map of these layouts takes (inputs x outputs x 4); kAudioUnitErr_InvalidPropertyValue
// for a null layout.
AudioStatus audioChannelMixMapSize(const AudioChannelLayout* in, const AudioChannelLayout* out, uint32_t* size);
// Fills *ioSize bytes at map (at least the size above).
AudioStatus audioChannelMixMap(const AudioChannelLayout* in, const AudioChannelLayout* out, float* map, uint32_t* ioSize);
