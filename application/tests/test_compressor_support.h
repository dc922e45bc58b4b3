#pragma once
// Helpers of the compressor tests: saved H.264 settings as a preset stores them.

#include "AtomContainer.h"
#include "SavedSettings.h"
#include "VideoCompressionComponent.h"

#include <gtest/gtest.h>

namespace compressortest {

inline SavedSettings::Ptr h264Settings(uint32_t frameRate16_16 = 30u << 16)
{
    VideoCompressionComponent c;
    SCSpatialSettings s = c.spatialSettings();
    s.codecType = 0x61766331; // 'avc1'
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

} // namespace compressortest
