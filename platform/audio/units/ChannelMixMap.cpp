/*
 * Builds the gain table between two channel layouts by comparing labels pair by pair.
 * audioChannelMixMap gets the byte count from audioChannelMixMapSize, which also turns away null
 * layouts, then asks gainFor about each pair and writes the rows input by input. Nothing is kept
 * between calls.
 */
#include "ChannelMixMap.h"

#include <cstring>

namespace {
bool isSide(uint32_t label, uint32_t which) { return label == which; }

float gainFor(uint32_t in, uint32_t out)
{
    if (in == kAudioChannelLabelUnused || in == kAudioChannelLabelUnknown || out == kAudioChannelLabelUnused
        || out == kAudioChannelLabelUnknown)
        return 0.0f;
    if (in == out)
        return 1.0f;
    if (in == kAudioChannelLabelMono
        && (out == kAudioChannelLabelLeft || out == kAudioChannelLabelRight || out == kAudioChannelLabelCenter))
        return 1.0f;
    // Half each, so that a full-scale left and right sum to 1 and not 2.
    if ((isSide(in, kAudioChannelLabelLeft) || isSide(in, kAudioChannelLabelRight))
        && (out == kAudioChannelLabelMono || out == kAudioChannelLabelCenter))
        return 0.5f;
    return 0.0f;
}
} // namespace

AudioStatus audioChannelMixMapSize(const AudioChannelLayout* in, const AudioChannelLayout* out, uint32_t* size)
{
    if (!in || !out || !size)
        return kAudioUnitErr_InvalidPropertyValue;
    *size = in->mNumberChannelDescriptions * out->mNumberChannelDescriptions * 4;
    return kAudioNoError;
}

AudioStatus audioChannelMixMap(const AudioChannelLayout* in, const AudioChannelLayout* out, float* map, uint32_t* ioSize)
{
    uint32_t size = 0;
    if (const AudioStatus s = audioChannelMixMapSize(in, out, &size))
        return s;
    // On entry *ioSize is the room at map; it is changed only on success.
    if (!map || !ioSize || *ioSize < size)
        return kAudioUnitErr_InvalidPropertyValue;
    const uint32_t ni = in->mNumberChannelDescriptions, no = out->mNumberChannelDescriptions;
    bool any = false;
    for (uint32_t i = 0; i < ni; ++i)
        for (uint32_t o = 0; o < no; ++o) {
            const float g = gainFor(in->mChannelDescriptions[i].mChannelLabel, out->mChannelDescriptions[o].mChannelLabel);
            // With 2 inputs and 3 outputs, input 1 to output 2 is entry 1 * 3 + 2 = 5.
            map[i * no + o] = g;
            any = any || g != 0.0f;
        }
    if (!any)
        return kAudioFormatUnsupportedPropertyError;
    *ioSize = size;
    return kAudioNoError;
}
