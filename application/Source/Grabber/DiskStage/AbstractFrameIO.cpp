/*
 * Keeps the frame size as two text rows in the state store, reads it back with damaged values
 * turned into 0, and removes the database's files when they are no longer needed. The store and
 * the bulk file are shared pointers, so other owners may hold them too.
 */
#include "AbstractFrameIO.h"

#include "BulkFile.h"
#include "DBStateStore.h"
#include "Log.h"
#include "RawFrame.h"

#include <QFile>

AbstractFrameIO::AbstractFrameIO(std::shared_ptr<DBStateStore> db, std::shared_ptr<BulkFile> bulk)
    : db_(std::move(db)), bulk_(std::move(bulk))
{
}

AbstractFrameIO::~AbstractFrameIO()
{
    // Closed explicitly, because dropping this reference closes nothing while another owner keeps
    // the store alive.
    closeDB();
    db_.reset();
    bulk_.reset();
}

void AbstractFrameIO::storeEssentialResumeData(RawFrame& frame)
{
    db_->storeState(kFrameWidthState, stringWithFormat("%ld", long(frame.bufferWidth())).toUtf8());
    db_->storeState(kFrameHeightState, stringWithFormat("%ld", long(frame.bufferHeight())).toUtf8());
}

QSizeF AbstractFrameIO::retrieMovieSizeFromEssentialResumeData()
{
    return storedFrameSize(*db_);
}

QSizeF AbstractFrameIO::storedFrameSize(DBStateStore& db)
{
    auto value = [&db](const QString& name) -> double {
        const auto bytes = db.retrieveState(name);
        if (!bytes)
            return 0;
        // The leading decimal number; anything else (damage) reads as 0.
        const QString text = QString::fromUtf8(*bytes).trimmed();
        qsizetype n = 0;
        while (n < text.size() && text[n].isDigit())
            ++n;
        // "1920" and "1920x" both give 1920; "-5" has no leading digit, "70000" is above 65536,
        // and a number too long for a long fails to convert, so these give 0.
        bool ok = false;
        const long v = text.left(n).toLong(&ok);
        return ok && v > 0 && v <= 65536 ? double(v) : 0;
    };
    return QSizeF(value(kFrameWidthState), value(kFrameHeightState));
}

void AbstractFrameIO::closeDB()
{
    if (db_)
        db_->close();
}

void AbstractFrameIO::removeTempFiles()
{
    // The database is closed before its files are deleted, so that it does not hold them open.
    closeDB();
    if (!db_)
        return;
    const QString path = db_->dbFilename();
    if (!path.isEmpty() && QFile::exists(path)) {
        QFile file(path);
        if (!file.remove())
            VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Error removing DB file %@ - %@", path, file.errorString());
    }
    // Closing removes the database's log; one left by a program that was killed goes too.
    for (const char* log : {"-wal", "-shm"})
        if (!path.isEmpty())
            QFile::remove(path + QLatin1String(log));
}
