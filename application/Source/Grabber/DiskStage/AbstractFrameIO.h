#pragma once
// What the frame writer and the frame reader share: the frame database store, the bulk file,
// the two state rows that record the frame size, and the removal of the database file.

#include <QSizeF>
#include <memory>

class BulkFile;
class DBStateStore;
class RawFrame;

class AbstractFrameIO {
public:
    AbstractFrameIO(std::shared_ptr<DBStateStore> db, std::shared_ptr<BulkFile> bulk);
    virtual ~AbstractFrameIO();
    AbstractFrameIO(const AbstractFrameIO&) = delete;
    AbstractFrameIO& operator=(const AbstractFrameIO&) = delete;

    void storeEssentialResumeData(RawFrame& frame);
    // (width, height); 0 for a missing row.
    QSizeF retrieMovieSizeFromEssentialResumeData();
    static QSizeF storedFrameSize(DBStateStore& db);
    void closeDB();
    void removeTempFiles();

    const std::shared_ptr<DBStateStore>& db() const { return db_; }
    void setDb(std::shared_ptr<DBStateStore> db) { db_ = std::move(db); }
    const std::shared_ptr<BulkFile>& bulk() const { return bulk_; }
    void setBulk(std::shared_ptr<BulkFile> bulk) { bulk_ = std::move(bulk); }

private:
    std::shared_ptr<DBStateStore> db_;
    std::shared_ptr<BulkFile> bulk_;
};
