#pragma once
// One buffer per channel of float samples, with the buffer list that points at them.
#include "AudioTypes.h"

#include <vector>

struct TestAudioBuffers {
    std::vector<std::vector<float>> samples;
    std::vector<unsigned char> storage;
    AudioBufferList* list;
    TestAudioBuffers(uint32_t channels, uint32_t frames, float value = 0.0f)
        : samples(channels, std::vector<float>(frames, value)), storage(audioBufferListSize(channels))
    {
        list = reinterpret_cast<AudioBufferList*>(storage.data());
        list->mNumberBuffers = channels;
        for (uint32_t c = 0; c < channels; ++c)
            list->mBuffers[c] = {1, frames * 4, samples[c].data()};
    }
};
