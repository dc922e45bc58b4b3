/*
 * Makes the timer the session's delegate, so that each announced frame fires one tick.
 */
#include "VMRAVFoundationTimer.h"

void VMRAVFoundationTimer::receiveMessagesFromFoundation(VMRAVFoundation* session)
{
    if (session)
        session->setDelegate(this);
}

void VMRAVFoundationTimer::vmrAVFoundationReceivedAnotherFrame(VMRAVFoundation*)
{
    fireTimerCallback();
}
