#pragma once
// The CPU time this process has used so far (user and system, all its threads), in seconds.

#include <sys/resource.h>

namespace benchcpu {

inline double processSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace benchcpu
