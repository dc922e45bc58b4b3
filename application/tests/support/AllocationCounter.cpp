/*
 * Replaces the program's global operator new and delete with malloc and free, counting on the way.
 * Each form of new defined here calls count() first, which raises a thread-local counter if the
 * calling thread has switched it on, and a shared atomic one if that thread's name equals the
 * chosen name.
 */
#include "AllocationCounter.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace testsupport {
thread_local bool countingAllocations = false;
thread_local int allocationsCounted = 0;

namespace {
std::atomic<bool> countNamed{false};
char countedName[16];
std::atomic<int> namedCount{0};
} // namespace

void countAllocationsOnThreadsNamed(const char* name)
{
    // Counting is off while the name and total are replaced. A null name returns here, so the last
    // total stays readable.
    countNamed = false;
    if (!name)
        return;
    // The array starts zeroed and its last byte is never written, so a longer name is cut to 15
    // characters and stays terminated.
    std::strncpy(countedName, name, sizeof countedName - 1);
    namedCount = 0;
    countNamed = true;
}

int allocationsOnNamedThreads()
{
    return namedCount;
}

static void count()
{
    if (countingAllocations)
        ++allocationsCounted;
    if (countNamed.load(std::memory_order_relaxed)) {
        char name[16] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, countedName) == 0)
            ++namedCount;
    }
}
} // namespace testsupport

void* operator new(std::size_t n)
{
    testsupport::count();
    // malloc(0) may return null, which would be taken for exhausted memory here.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    testsupport::count();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// The nothrow forms too (the standard library's temporary buffers use them), so that every
// allocation this program makes is freed by the same allocator that made it.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    testsupport::count();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    testsupport::count();
    return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
