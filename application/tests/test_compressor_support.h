#pragma once
// Helpers of the compressor tests: saved settings of a codec (H.264 unless told) as a preset
// stores them.

#include "AtomContainer.h"
#include "SavedSettings.h"
#include "VideoCompressionComponent.h"

#include <gtest/gtest.h>

namespace compressortest {

inline SavedSettings::Ptr codecSettings(uint32_t codecType, uint32_t frameRate16_16 = 30u << 16)
{
    VideoCompressionComponent c;
    SCSpatialSettings s = c.spatialSettings();
    s.codecType = codecType;
    EXPECT_EQ(c.setSpatialSettings(s), 0);
    SCTemporalSettings t = c.temporalSettings();
    t.frameRate = frameRate16_16;
    c.setTemporalSettings(t);
    AtomContainer atoms;
    EXPECT_EQ(c.getSettingsAsAtomContainer(&atoms), 0);
    auto saved = SavedSettings::create();
    saved->setAtomContainer(atoms);
    return saved;
}

inline SavedSettings::Ptr h264Settings(uint32_t frameRate16_16 = 30u << 16)
{
    return codecSettings(0x61766331, frameRate16_16); // 'avc1'
}

} // namespace compressortest
