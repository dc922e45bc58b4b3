/*
 * Formats byte counts with a unit and rounds doubles to whole numbers.
 */
#include "NSNumber+Additions.h"

#include "Format.h"

#include <cmath>

namespace NSNumberVMR_Additions {

QString convertBytesToReadable(long long bytes)
{
    static const char* const units[] = {"b", "kb", "Mb", "Gb", "Tb"};
    int divisions = 0;
    // Integer division drops the remainder: 1024 stays "1024 b", and 1536 becomes "1 kb".
    while (bytes > 1024 && divisions < 4) {
        bytes /= 1024;
        ++divisions;
    }
    return stringWithFormat("%lld %@", bytes, units[divisions]);
}

long roundedInt(double value)
{
    return std::lround(value);
}

} // namespace NSNumberVMR_Additions
