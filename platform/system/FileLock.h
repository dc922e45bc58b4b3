#pragma once
// An exclusive advisory lock (flock) on an existing file, as programs that write or read a file
// for a while hold it, so that another writer can tell the file is busy. The lock goes with the
// object. One thread at a time per object.

#include <QString>

class FileLock {
public:
    enum class Status { Locked, Busy, NoFile, Failed };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock without waiting: Busy when another open file holds one, NoFile when the path
    // does not exist (nothing is created; a symlink is not followed), Failed (with *error) when
    // it cannot be opened.
    Status tryLock(const QString& path, QString* error = nullptr);
    void unlock();
    bool isLocked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
