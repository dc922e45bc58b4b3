#pragma once
// The bulk file of a disk stage, opened for appending (the frame writer) or for reading (proxy
// frames and the frame reader). Failures raise "DiskStage" with the file's error text.
//
// Threads: one handle is used by one thread at a time; the proxies of one stage share the read
// handle and are rebuilt by the compressor thread only.

#include <QFile>
#include <QString>
#include <cstdint>

class BulkFile {
public:
    enum Mode { ForAppending, ForReading };
    // Raises "DiskStage" when the file cannot be opened.
    BulkFile(const QString& path, Mode mode);

    const QString& path() const { return path_; }
    // The position the next append or read uses.
    uint64_t offset() const;
    uint64_t size() const;
    void seek(uint64_t position);
    uint64_t seekToEnd();
    // Appends all bytes at the end (raises when the disk refuses).
    void append(const void* data, size_t length);
    // Reads up to length bytes; answers how many arrived.
    size_t read(void* data, size_t length);
    // Writes Qt's and the kernel's buffers through to the disk.
    void synchronize();
    void close();

private:
    [[noreturn]] void fail(const char* what) const;

    QString path_;
    mutable QFile file_;
};
