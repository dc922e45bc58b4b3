#include "HeapMemory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace HeapMemory {

void keepLargeBlocksOutOfTheHeap()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Setting the threshold turns glibc's sliding threshold off; the trim threshold is left
        // alone (the heap's top is still given back past 128 kB).
        mallopt(M_MMAP_THRESHOLD, int(kLargeBlockBytes));
    });
}

void giveBackFreeMemory() { malloc_trim(0); }

size_t freeBytesHeld() { return mallinfo2().fordblks; }

size_t mappedBytes() { return mallinfo2().hblkhd; }

size_t residentBytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long pages = 0, resident = 0;
    const bool read = std::fscanf(f, "%lu %lu", &pages, &resident) == 2;
    std::fclose(f);
    return read ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace HeapMemory
