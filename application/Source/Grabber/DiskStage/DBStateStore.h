#pragma once
// One SQLite connection to a disk stage's frame database: creates it for a recording or reopens
// it to resume one, inserts the frame, painted-rectangle and dirty-rectangle rows inside long
// write transactions, keeps the pipeline's named state blobs, answers the queries of a resume,
// and rebuilds the stored frames as proxy frames.
//
// Every value reaches SQLite through a bound parameter. Bulk positions are stored as full 64-bit
// values; databases of older builds stored their low 32 bits signed, so a negative position read
// back is taken as that value plus 2^32.
//
// Threads: the disk-stage thread writes frames, the checkpoint thread commits, the resuming
// thread reads. dbLock serialises them; it is recursive, so the frame writer holds it across a
// whole frame while each row operation takes it again. close() sets inClose before it waits for
// the lock, so a reconstruction on another thread stops at its next row.

#include <QByteArray>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class BulkFile;
class DBCursor;
class PixelBuffer;
class ProxyRawFrame;
class RawFrame;

inline const QString kFrameWidthState = QStringLiteral("frame.width");
inline const QString kFrameHeightState = QStringLiteral("frame.height");

// What a reconstruction needs of the movie being completed: its last video frame, which becomes
// the first predecessor when the first stored frame is not a keyframe.
class StoredFrameMovie {
public:
    virtual ~StoredFrameMovie() = default;
    // Movie time of the last video sample, -1 without video.
    virtual int64_t lastVideoFrameTime() = 0;
    virtual long timeScale() = 0;
    // The picture at a movie time in the pixel format; raises on failure.
    virtual std::shared_ptr<PixelBuffer> imageAtTime(int64_t time, long timeScale, uint32_t pixelFormat) = 0;
};

class DBStateStore {
public:
    using Clock = std::chrono::steady_clock;
    // Called with each rebuilt frame's number.
    using ProgressCallback = std::function<void(int32_t frameNo)>;

    // Deletes any file at the path and creates the four tables. Raises "DiskStage" / "DBStore".
    static std::unique_ptr<DBStateStore> initWithNewDatabase(const QString& path);
    // Opens the file, adds the resume indexes when missing (then reopens). Raises like the above.
    static std::unique_ptr<DBStateStore> initWithExistingDatabase(const QString& path);
    ~DBStateStore();
    DBStateStore(const DBStateStore&) = delete;
    DBStateStore& operator=(const DBStateStore&) = delete;

    void openDatabase(const QString& path);
    void createDatabaseStructure();
    void createPreparedStatements();
    bool createdIndexesIfRequired();
    bool doesTableExist(const QString& name) { return doesTypeExist(QStringLiteral("table"), name); }
    bool doesIndexExist(const QString& name) { return doesTypeExist(QStringLiteral("index"), name); }
    bool doesTypeExist(const QString& type, const QString& name);
    void createIndex(const char* sql);

    void takeOutLock() { dbLock_.lock(); }
    void returnLock() { dbLock_.unlock(); }
    std::recursive_mutex& lock() { return dbLock_; }

    void begin();
    void commit();
    void commitOccasionally() { commitOccasionallyAt(Clock::now()); }
    // Syncs what was committed to the disk (commits themselves do not wait for it).
    void makeCommitsDurable();
    // The same at a given time (tests).
    void commitOccasionallyAt(Clock::time_point now);

    // The rows of one frame are kept together: a frame whose writing fails leaves none behind.
    void beginFrame();
    void endFrame();
    void abandonFrame();
    void storeFrameMetadata(RawFrame& frame, uint64_t bulkFileOffset);
    void storeDirtyRectsForFrame(RawFrame& frame, const QRectF& rect, uint64_t bulkFileOffset, int32_t compressedLength,
                                 int32_t compressType);
    void storeState(const QString& name, const QByteArray& data);
    std::optional<QByteArray> retrieveState(const QString& name);
    std::optional<QString> singleValueQuery(const QString& sql);
    long lastRecordedFrameNo();
    long firstRecordedFrameNo();
    uint64_t lastVideoFrameTime();
    // The time of the first stored frame; 0 without frames.
    uint64_t firstVideoFrameTime();
    std::unique_ptr<DBCursor> cursorForSQL(const QString& sql);

    // The stored frames with a time stamp after the from-time, oldest first, as one chain of
    // proxy frames on the bulk file. Stops at the first frame whose blocks do not all lie in the
    // bulk file; a record that does not fit the frame size is skipped with an error line.
    std::vector<std::shared_ptr<ProxyRawFrame>> reconstructProxtFramesFrom(uint64_t fromTime, const ProgressCallback& callback,
                                                                            const QSizeF& bufferSize,
                                                                            const std::shared_ptr<BulkFile>& bulk,
                                                                            StoredFrameMovie* movie);
    // How many stored frames the last reconstruction left out because their records do not fit
    // the frame (frames cut off by the end of the bulk file are not counted).
    int framesSkippedByLastReconstruction() const { return skippedByLastReconstruction_.load(); }
    // Of those, how many were left out because their pictures in the bulk file are damaged
    // (a block does not decompress to its rectangle).
    int framesDamagedInLastReconstruction() const { return damagedInLastReconstruction_.load(); }

    void close();
    void closePreparedStatements();
    [[noreturn]] void throw_(const QString& operation) const;

    sqlite3* db() const { return pdb_; }
    bool inClose() const { return inClose_.load(); }
    QString dbFilename() const;
    std::optional<Clock::time_point> lastCommitTime() const;
    void setLastCommitTime(std::optional<Clock::time_point> t);

    // A stored bulk position: full 64-bit values, or the signed low 32 bits of older files.
    static uint64_t bulkPositionFromStored(int64_t stored) { return stored < 0 ? uint64_t(stored + (int64_t(1) << 32)) : uint64_t(stored); }

private:
    DBStateStore();
    void execForInitialisation(const char* sql);
    void execDirect(const char* sql, bool initialisation);
    void beginFirstTransactionIfNeeded();
    void step(sqlite3_stmt* stmt, const char* name);

    sqlite3* pdb_ = nullptr;
    sqlite3_stmt* begin_transaction_ = nullptr;
    sqlite3_stmt* frame_insert_ = nullptr;
    sqlite3_stmt* painted_insert_ = nullptr;
    sqlite3_stmt* dirty_insert_ = nullptr;
    sqlite3_stmt* commit_transaction_ = nullptr;
    sqlite3_stmt* state_insert_ = nullptr;
    sqlite3_stmt* state_select_ = nullptr;
    mutable std::mutex propertyLock_;
    QString dbFilename_;
    std::optional<Clock::time_point> lastCommitTime_;
    std::recursive_mutex dbLock_;
    std::atomic<bool> inClose_{false};
    std::atomic<int> skippedByLastReconstruction_{0};
    std::atomic<int> damagedInLastReconstruction_{0};
};
