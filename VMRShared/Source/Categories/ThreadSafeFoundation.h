#pragma once
// Taking and dropping references to shared platform objects (pixel buffers and the like) under
// one process-wide lock, for objects whose owners on several threads must not race with the
// object's own clean-up. The lock is recursive, so an object's clean-up may drop references too.

#include <memory>
#include <mutex>

class ThreadSafeFoundation {
public:
    static std::recursive_mutex& lock();

    template <typename T>
    static std::shared_ptr<T> safe_CFRetain(const std::shared_ptr<T>& object)
    {
        std::lock_guard guard(lock());
        return object;
    }
    template <typename T>
    static void safe_CFRelease(std::shared_ptr<T>& object)
    {
        std::lock_guard guard(lock());
        object.reset();
    }
    template <typename T>
    static void safe_CVPixelBufferRelease(std::shared_ptr<T>& buffer)
    {
        safe_CFRelease(buffer);
    }
};
