/*
 * Flushes before fdatasync, which sees only what has left Qt's own buffer.
 */
#include "FileSync.h"

#include <QFileDevice>

#include <unistd.h>

bool syncFileDataToDisk(QFileDevice& file)
{
    if (!file.isOpen() || !file.flush())
        return false;
    const int fd = file.handle();
    return fd >= 0 && ::fdatasync(fd) == 0;
}
