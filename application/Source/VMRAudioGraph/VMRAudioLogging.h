#pragma once
// The process-wide switch that says whether audio statistics are being collected. The pump, the
// pipe and the track writers read it on their I/O threads before they update the master clock.
// It follows the sound-statistics window: kSoundStatisticsVisibilityChanged with "isVisible".
//
// Threads: written on the main thread, read from any thread without a lock (a reader that sees
// the old value for one callback does no harm).

#include "StatisticsChartServices.h"

class VMRAudioLogging {
public:
    static bool collectStatistics();
    static void setCollectStatistics(bool collect);
    // Registers the listener for kSoundStatisticsVisibilityChanged (done once, on first use of
    // the class; call it at start-up so that the first notice is heard).
    static void initialize();
};
