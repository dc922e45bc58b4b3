/*
 * Blocks in a local event loop until a one-shot timer quits it; 0.01 s becomes 10 ms, and negative
 * durations become 0.
 */
#include "NSRunLoop+Additions.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace NSRunLoopAdditions {

void runDefaultAndConnectionFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(std::max(0, int(std::lround(seconds * 1000))), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void runDefaultAndConnectionForMinimalTime()
{
    runDefaultAndConnectionFor(0.01);
}

} // namespace NSRunLoopAdditions
