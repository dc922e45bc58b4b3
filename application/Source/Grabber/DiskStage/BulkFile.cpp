/*
 * Wraps one file handle whose appends land at the end wherever the position was left, and turns
 * failed opens, seeks, writes and syncs into exceptions. Reads differ: they report a short count.
 */
#include "BulkFile.h"

#include "FileSync.h"
#include "VMRException.h"

BulkFile::BulkFile(const QString& path, Mode mode) : path_(path), file_(path)
{
    // ReadWrite keeps the contents of an existing file, where WriteOnly alone would truncate it.
    const auto flags = mode == ForAppending ? (QIODevice::ReadWrite | QIODevice::Unbuffered) : QIODevice::ReadOnly;
    if (!file_.open(flags))
        fail("open");
    if (mode == ForAppending)
        seekToEnd();
}

uint64_t BulkFile::offset() const
{
    return uint64_t(file_.pos());
}

uint64_t BulkFile::size() const
{
    return uint64_t(file_.size());
}

void BulkFile::seek(uint64_t position)
{
    if (!file_.seek(qint64(position)))
        fail("seek in");
}

uint64_t BulkFile::seekToEnd()
{
    const uint64_t end = size();
    seek(end);
    return end;
}

void BulkFile::append(const void* data, size_t length)
{
    if (length == 0)
        return;
    // A seek or read may have moved the position: at 400 in a file of 1000 bytes, writing there
    // would overwrite data.
    if (uint64_t(file_.pos()) != size())
        seekToEnd();
    if (file_.write(static_cast<const char*>(data), qint64(length)) != qint64(length))
        fail("write to");
}

size_t BulkFile::read(void* data, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const qint64 n = file_.read(static_cast<char*>(data) + got, qint64(length - got));
        // End of file and a read error both stop the loop, so the caller must compare the count
        // with length.
        if (n <= 0)
            break;
        got += size_t(n);
    }
    return got;
}

void BulkFile::synchronize()
{
    if (file_.isOpen() && !syncFileDataToDisk(file_))
        fail("synchronise");
}

void BulkFile::close()
{
    file_.close();
}

void BulkFile::fail(const char* what) const
{
    throw VMRException(QStringLiteral("DiskStage"),
                       stringWithFormat("Cannot %s bulk file %@: %@", what, path_, file_.errorString()));
}
