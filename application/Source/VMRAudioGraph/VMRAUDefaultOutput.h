#pragma once
// The system's default output as a unit; it exists only inside a graph (there is no stand-alone
// constructor).

#include "VMRAUClass.h"

class VMRAUDefaultOutput : public VMRAUClass {
public:
    static constexpr AudioComponentDescription kDescription{kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput,
                                                            kAudioUnitManufacturer_Apple, 0, 0};
    explicit VMRAUDefaultOutput(std::shared_ptr<VMRAUGraph> graph) : VMRAUClass(std::move(graph), kDescription) {}
};
