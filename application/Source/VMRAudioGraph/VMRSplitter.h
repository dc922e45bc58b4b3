#pragma once
// A stand-alone splitter unit: one input to two outputs.

#include "VMRAUClass.h"

class VMRSplitter : public VMRAUClass {
public:
    static constexpr AudioComponentDescription kDescription{kAudioUnitType_FormatConverter, kAudioUnitSubType_Splitter,
                                                            kAudioUnitManufacturer_Apple, 0, 0};
    VMRSplitter() : VMRAUClass(kDescription) {}
};
