/*
 * Holds the one recursive mutex that the reference helpers share.
 */
#include "ThreadSafeFoundation.h"

std::recursive_mutex& ThreadSafeFoundation::lock()
{
    static std::recursive_mutex token;
    return token;
}
