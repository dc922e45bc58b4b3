/*
 * Adds a pitch to the varispeed's rate handling through the base class's parameter helpers, so a
 * refused pitch is logged and not raised.
 */
#include "VMRAUTimePitch.h"

VMRAUTimePitch::VMRAUTimePitch(std::shared_ptr<VMRAUGraph> graph) : VMRAUVarispeed(std::move(graph), kDescription) {}

VMRAUTimePitch::VMRAUTimePitch() : VMRAUVarispeed(kDescription) {}

void VMRAUTimePitch::setPitch(double pitch)
{
    if (!isValid() || pitch == this->pitch())
        return;
    setParameterLogged(kTimePitchParam_Pitch, pitch, "Unable to change the pitch to %2.2f, err: %ld");
}

double VMRAUTimePitch::pitch() const
{
    return parameterOr1(kTimePitchParam_Pitch);
}
