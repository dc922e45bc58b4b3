#pragma once
// A time-pitch converter: the varispeed's rate rules, plus a pitch (parameter 1). The units of
// this system shift no pitch, so a pitch other than 1.0 is refused by the unit and logged.

#include "VMRAUVarispeed.h"

class VMRAUTimePitch : public VMRAUVarispeed {
public:
    static constexpr AudioComponentDescription kDescription{kAudioUnitType_FormatConverter, kAudioUnitSubType_TimePitch,
                                                            kAudioUnitManufacturer_Apple, 0, 0};

    explicit VMRAUTimePitch(std::shared_ptr<VMRAUGraph> graph);
    VMRAUTimePitch();

    void setPitch(double pitch);
    double pitch() const; // 1.0 when the read fails
};
