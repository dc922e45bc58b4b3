/*
 * Keeps frame metadata, painted and dirty rectangles and named state blobs in an SQLite database,
 * and rebuilds the chain of frames from it. The rows hold offsets into a separate bulk file.
 * Opening sets up the connection, then tables or indexes, then the prepared statements that the
 * writers reuse. Writes gather in a long transaction that commitOccasionallyAt ends and restarts,
 * with a savepoint for undoing a half-written frame. Methods holding dbLock_ call others that take
 * it again, so it must be recursive.
 */
#include "DBStateStore.h"

#include "BulkFile.h"
#include "DBCursor.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "RawFrame.h"
#include "VMRException.h"

#include <QFile>

#include <sqlite3.h>

#include <cmath>

namespace {

// The column order of frames and dirty_rects matters: reconstructProxtFramesFrom reads both with
// select * and picks columns by position, so a column inserted in the middle would shift the reads
// after it. frame_no is the primary key of frames, so storing a frame number twice fails; the
// rectangle tables may hold many rows for one frame_no.
const char* const kCreateTables =
    "CREATE TABLE frames (frame_no INTEGER PRIMARY KEY, yuv INTEGER, timeStamp INTEGER, offset_x INTEGER, offset_y "
    "INTEGER, keyframe INTEGER, horiz_movement INTEGER, vert_movement INTEGER, bitmap_loc INTEGER);"
    "CREATE TABLE painted_rects (frame_no INTEGER, origin_x INTEGER, origin_y INTEGER, width INTEGER, height INTEGER, vl "
    "INTEGER, vr INTEGER, vt INTEGER, vb INTEGER, tl INTEGER, tr INTEGER, tt INTEGER, tb INTEGER);"
    "CREATE TABLE dirty_rects (frame_no INTEGER, origin_x INTEGER, origin_y INTEGER, width INTEGER, height INTEGER, "
    "bitmap_loc INTEGER, compressed_bitmap_len INTEGER, bitmap_type INTEGER);"
    "CREATE TABLE state (name TEXT CONSTRAINT ST_NM_UNQ UNIQUE, value BLOB);";

const char* const kBeginSQL = "BEGIN TRANSACTION;";
const char* const kFrameInsertSQL = "INSERT INTO frames (frame_no,yuv,timeStamp,offset_x,offset_y,keyframe,horiz_movement,"
                                    "vert_movement,bitmap_loc) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9);";
const char* const kPaintedInsertSQL = "INSERT INTO painted_rects (frame_no,origin_x,origin_y,width,height,vl,vr,vt,vb,tl,tr,tt,"
                                      "tb) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13);";
const char* const kDirtyInsertSQL = "INSERT INTO dirty_rects (frame_no,origin_x,origin_y,width,height,bitmap_loc,"
                                    "compressed_bitmap_len,bitmap_type) VALUES (?1,?2,?3,?4,?5,?6,?7,?8);";
const char* const kCommitSQL = "COMMIT TRANSACTION;";
const char* const kStateInsertSQL = "INSERT OR REPLACE INTO state (name, value) VALUES (?1, ?2);";
const char* const kStateSelectSQL = "SELECT value FROM state where name=?1;";

// Cuts towards zero: 10.9 becomes 10 and -0.5 becomes 0. An infinite or NaN coordinate is stored
// as 0, because converting it to an integer is undefined.
int64_t truncated(double v)
{
    return std::isfinite(v) ? int64_t(std::trunc(v)) : 0;
}

VMRException diskStageError(const QString& reason)
{
    return VMRException(QStringLiteral("DiskStage"), reason);
}

} // namespace

DBStateStore::DBStateStore() = default;

// Any file at the path is deleted first. The tables must exist before the statements are prepared,
// since SQLite checks table and column names while preparing. If a step raises, the unique_ptr
// destroys the half-opened store and its destructor closes the connection.
std::unique_ptr<DBStateStore> DBStateStore::initWithNewDatabase(const QString& path)
{
    std::unique_ptr<DBStateStore> store(new DBStateStore());
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Creating database at %@", path);
    QFile::remove(path);
    store->openDatabase(path);
    store->createDatabaseStructure();
    store->createPreparedStatements();
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Database created OK");
    return store;
}

// Adds the rectangle indexes, which a newly created database does not have. They serve the lookups
// by frame_no in reconstructProxtFramesFrom, which would otherwise scan both rectangle tables for
// each frame.
std::unique_ptr<DBStateStore> DBStateStore::initWithExistingDatabase(const QString& path)
{
    std::unique_ptr<DBStateStore> store(new DBStateStore());
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Opening database at %@", path);
    // SQLite would create an empty database for a missing file; a resume needs the real one.
    if (!QFile::exists(path))
        throw diskStageError(stringWithFormat("sqlite3_open returned %d", SQLITE_CANTOPEN));
    store->openDatabase(path);
    if (store->createdIndexesIfRequired()) {
        // No statement is prepared yet, so this close() skips the commit. It leaves inClose_ set,
        // and openDatabase() clears it again.
        store->close();
        store->openDatabase(path);
    }
    store->createPreparedStatements();
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Database reopened OK");
    return store;
}

DBStateStore::~DBStateStore()
{
    close();
}

void DBStateStore::openDatabase(const QString& path)
{
    const QByteArray name = path.toUtf8();
    const int rc = sqlite3_open(name.constData(), &pdb_);
    if (rc != SQLITE_OK) {
        // sqlite3_open can hand back a connection even when it fails, so it has to be closed; the
        // null pointer then makes the destructor's close() do nothing.
        sqlite3_close(pdb_);
        pdb_ = nullptr;
        throw diskStageError(stringWithFormat("sqlite3_open returned %d", rc));
    }
    {
        std::lock_guard guard(propertyLock_);
        dbFilename_ = path;
    }
    inClose_ = false;
    // Another program reading the database (a look with sqlite3 while recording) holds it only
    // for a moment: a commit waits for it rather than failing.
    sqlite3_busy_timeout(pdb_, 1000);
    // Has to come before the switch to WAL, where the page size can no longer change, and before
    // the first table is created. An existing database keeps the size it has.
    execForInitialisation("PRAGMA page_size=8192;");
    // The disk stage commits every frame: in the write-ahead log a commit is one write, without
    // waiting for the disk, and it survives the program's end; makeCommitsDurable() syncs.
    execForInitialisation("PRAGMA journal_mode=WAL;");
    execForInitialisation("PRAGMA synchronous=NORMAL;");
}

// Copies committed pages from the log into the database file. PASSIVE does not wait for readers or
// writers, so it may copy only part of the log. Call it between transactions: with a write under
// way on this connection SQLite answers SQLITE_LOCKED, and this raises.
void DBStateStore::makeCommitsDurable()
{
    std::lock_guard guard(dbLock_);
    if (!pdb_)
        return;
    execDirect("PRAGMA wal_checkpoint(PASSIVE);", false);
}

void DBStateStore::execForInitialisation(const char* sql)
{
    execDirect(sql, true);
}

// Runs SQL without parameters, several statements in a row if the text holds them. The flag only
// picks the wording of the error.
void DBStateStore::execDirect(const char* sql, bool initialisation)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(pdb_, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return;
    const QString text = QString::fromUtf8(message ? message : "");
    sqlite3_free(message);
    if (initialisation)
        throw diskStageError(stringWithFormat("sqlite3_exec (for database initialisation) returned %d - '%s'", rc, text));
    throw diskStageError(stringWithFormat("sqlite3_exec (%s) returned %d - '%s'", QString::fromUtf8(sql), rc, text));
}

void DBStateStore::createDatabaseStructure()
{
    if (!pdb_)
        throw VMRException(QStringLiteral("DBStore"), QStringLiteral("No db, cannot create structure"));
    execForInitialisation(kCreateTables);
}

// Each entry pairs a member with its SQL and its own error text, whose single %d takes the result
// code. A failure halfway leaves the earlier statements prepared, for closePreparedStatements() to
// finalise.
void DBStateStore::createPreparedStatements()
{
    if (!pdb_)
        throw VMRException(QStringLiteral("DBStore"), QStringLiteral("No db, cannot create statements"));
    const struct {
        sqlite3_stmt** stmt;
        const char* sql;
        const char* failure;
    } statements[] = {
        {&begin_transaction_, kBeginSQL, "sqlite3_prepare (for BEGIN TRANSACTION) returned %d"},
        {&frame_insert_, kFrameInsertSQL, "sqlite3_prepare (for insert_frame_sql) returned %d"},
        {&painted_insert_, kPaintedInsertSQL, "sqlite3_prepare (for insert_painted_sql) returned %d"},
        {&dirty_insert_, kDirtyInsertSQL, "sqlite3_prepare (for insert_dirty_sql) returned %d"},
        {&commit_transaction_, kCommitSQL, "sqlite3_prepare (for COMMIT TRANSACTION) returned %d"},
        {&state_insert_, kStateInsertSQL, "sqlite3_prepare (for insert state) returned %d"},
        {&state_select_, kStateSelectSQL, "sqlite3 - error constructing select state prepared SQL, err: %d"},
    };
    for (const auto& s : statements) {
        const int rc = sqlite3_prepare_v2(pdb_, s.sql, -1, s.stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(*s.stmt);
            *s.stmt = nullptr;
            throw diskStageError(stringWithFormat(s.failure, rc));
        }
    }
}

// Checks each index separately, so a database that has one of them still gets the other. A missing
// table is passed over here and raises later, when its insert statement is prepared. The result
// tells the caller to reopen the database.
bool DBStateStore::createdIndexesIfRequired()
{
    if (!pdb_)
        throw VMRException(QStringLiteral("DBStore"), QStringLiteral("No db, cannot create index structure"));
    bool created = false;
    if (!doesIndexExist(QStringLiteral("dirty_rects_idx")) && doesTableExist(QStringLiteral("dirty_rects"))) {
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Creating index on dirty_rects...");
        createIndex("create index dirty_rects_idx on dirty_rects (frame_no ASC);");
        created = true;
    }
    if (!doesIndexExist(QStringLiteral("painted_rects_idx")) && doesTableExist(QStringLiteral("painted_rects"))) {
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Creating index on painted_rects...");
        createIndex("create index painted_rects_idx on painted_rects (frame_no ASC);");
        created = true;
    }
    return created;
}

// Asks the schema table: a row means the object exists, the end of the result means it does not.
// Any other code is logged and also answered with false.
bool DBStateStore::doesTypeExist(const QString& type, const QString& name)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(pdb_, "select name from SQLITE_MASTER where type=?1 and name=?2;", -1, &stmt, nullptr);
    bool found = false;
    if (rc == SQLITE_OK) {
        const QByteArray t = type.toUtf8(), n = name.toUtf8();
        sqlite3_bind_text(stmt, 1, t.constData(), int(t.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, n.constData(), int(n.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        found = rc == SQLITE_ROW;
        if (rc == SQLITE_ROW || rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK)
        VMR_LOG_ERROR(Application, "Can't find out if %@ %@ exists. Error %d, %s", name, type, rc,
                      QString::fromUtf8(sqlite3_errmsg(pdb_)));
    sqlite3_finalize(stmt);
    return found;
}

void DBStateStore::createIndex(const char* sql)
{
    execDirect(sql, false);
}

// For statements that return no rows, so SQLITE_DONE is the only success. A failed statement is
// reset before the raise. A successful one is left as it ended, so callers reset it before the
// next use; SQLite refuses new bindings on a statement that was stepped and not reset.
void DBStateStore::step(sqlite3_stmt* stmt, const char* name)
{
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        sqlite3_reset(stmt);
        throw diskStageError(stringWithFormat("sqlite3_step (for %s) returned %d", QString::fromUtf8(name), rc));
    }
}

// SQLite does not nest transactions, so a begin() while one is open raises.
void DBStateStore::begin()
{
    std::lock_guard guard(dbLock_);
    if (!begin_transaction_)
        throw_(QStringLiteral("begin"));
    sqlite3_reset(begin_transaction_);
    step(begin_transaction_, "begin_transaction");
}

// Ends the open transaction and starts no other; with none open it raises. The last commit time is
// left alone, so beginFirstTransactionIfNeeded() does not begin a new transaction afterwards.
void DBStateStore::commit()
{
    std::lock_guard guard(dbLock_);
    if (!commit_transaction_)
        throw_(QStringLiteral("commit"));
    sqlite3_reset(commit_transaction_);
    step(commit_transaction_, "commit_transaction");
}

// Acts when now is more than two seconds away from the last commit: at exactly 2 s it returns, at
// 2.1 s it commits. The absolute value makes a now lying that far before the stored time commit as
// well. With no time stored it commits at once, so a transaction must already be open.
void DBStateStore::commitOccasionallyAt(Clock::time_point now)
{
    std::lock_guard guard(dbLock_);
    if (!begin_transaction_ || !commit_transaction_)
        throw_(QStringLiteral("commitOccasionally"));
    const auto last = lastCommitTime();
    if (last && std::chrono::abs(now - *last) <= std::chrono::seconds(2))
        return;
    // Stored before the commit, so that after a failed one the next try waits out the interval
    // instead of coming with the next call.
    setLastCommitTime(now);
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Committing this write transaction and beginning another");
    commit();
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Committed, beginning another");
    begin();
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Begin OK");
}

// Writes the frame's row and one row for each painted rectangle; dirty rectangles go through
// storeDirtyRectsForFrame. A raise partway leaves the earlier rows in the transaction, and
// abandonFrame() takes them back if beginFrame() came first. After close() the call is logged and
// ignored, whereas storeDirtyRectsForFrame raises.
void DBStateStore::storeFrameMetadata(RawFrame& frame, uint64_t bulkFileOffset)
{
    std::lock_guard guard(dbLock_);
    if (!pdb_) {
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "No database initialized - ignored storing of frame");
        return;
    }
    if (!frame_insert_ || !painted_insert_)
        throw_(QStringLiteral("storeFrameMetadata"));
    beginFirstTransactionIfNeeded();
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "About to write frame_no=%d onto disk", frame.frame_no());
    sqlite3_reset(frame_insert_);
    sqlite3_bind_int(frame_insert_, 1, frame.frame_no());
    sqlite3_bind_int(frame_insert_, 2, frame.yuv() ? 1 : 0);
    sqlite3_bind_int64(frame_insert_, 3, frame.timeStamp());
    sqlite3_bind_int(frame_insert_, 4, frame.offset_x());
    sqlite3_bind_int(frame_insert_, 5, frame.offset_y());
    sqlite3_bind_int(frame_insert_, 6, frame.keyframe() ? 1 : 0);
    sqlite3_bind_int(frame_insert_, 7, frame.horiz_movement());
    sqlite3_bind_int(frame_insert_, 8, frame.vert_movement());
    // SQLite integers are signed, so the unsigned offset is cast for storage and goes through
    // bulkPositionFromStored() when read.
    sqlite3_bind_int64(frame_insert_, 9, sqlite3_int64(bulkFileOffset));
    step(frame_insert_, "frame_insert");
    for (const PaintedRect& p : frame.paintedRects()) {
        const RenderCoords& c = p.renderCoords();
        sqlite3_reset(painted_insert_);
        sqlite3_bind_int(painted_insert_, 1, frame.frame_no());
        sqlite3_bind_int64(painted_insert_, 2, truncated(p.rect().x()));
        sqlite3_bind_int64(painted_insert_, 3, truncated(p.rect().y()));
        sqlite3_bind_int64(painted_insert_, 4, truncated(p.rect().width()));
        sqlite3_bind_int64(painted_insert_, 5, truncated(p.rect().height()));
        // The order must match vl to tb in kPaintedInsertSQL: index 0 is bound to ?6 and index 7
        // to ?13.
        const int32_t values[] = {c.vertLeft, c.vertRight, c.vertTop, c.vertBottom, c.texLeft, c.texRight, c.texTop, c.texBottom};
        for (int i = 0; i < 8; ++i)
            sqlite3_bind_int(painted_insert_, 6 + i, values[i]);
        step(painted_insert_, "painted_insert");
    }
}

// A stored commit time doubles as the sign that a transaction has been begun. Setting it here also
// starts the interval that commitOccasionallyAt measures.
void DBStateStore::beginFirstTransactionIfNeeded()
{
    std::lock_guard guard(dbLock_);
    if (lastCommitTime())
        return;
    setLastCommitTime(Clock::now());
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Beginning the first DB transaction");
    begin();
}

// Marks the point abandonFrame() returns to. The transaction is begun first so that the savepoint
// nests in it; outside a transaction, RELEASE would itself commit. Each call needs one endFrame()
// or abandonFrame(). The lock is not held in between, so other writes on this connection, such as
// storeState(), are undone along with an abandoned frame.
void DBStateStore::beginFrame()
{
    std::lock_guard guard(dbLock_);
    if (!pdb_)
        return;
    beginFirstTransactionIfNeeded();
    execDirect("SAVEPOINT stored_frame;", false);
}

void DBStateStore::endFrame()
{
    std::lock_guard guard(dbLock_);
    if (pdb_)
        execDirect("RELEASE stored_frame;", false);
}

void DBStateStore::abandonFrame()
{
    std::lock_guard guard(dbLock_);
    if (!pdb_)
        return;
    // ROLLBACK TO undoes the rows but keeps the savepoint, so RELEASE has to remove it. Frames
    // stored earlier in the transaction stay. The result is ignored, so an SQLite failure here
    // does not raise on top of the error that led to abandoning the frame.
    sqlite3_exec(pdb_, "ROLLBACK TO stored_frame; RELEASE stored_frame;", nullptr, nullptr, nullptr);
}

// Records where one rectangle's block starts in the bulk file, its length and its compression
// type. It begins no transaction; with none open, SQLite commits the row at once.
void DBStateStore::storeDirtyRectsForFrame(RawFrame& frame, const QRectF& rect, uint64_t bulkFileOffset, int32_t compressedLength,
                                           int32_t compressType)
{
    std::lock_guard guard(dbLock_);
    if (!dirty_insert_)
        throw_(QStringLiteral("storeDirtyRectsForFrame"));
    sqlite3_reset(dirty_insert_);
    sqlite3_bind_int(dirty_insert_, 1, frame.frame_no());
    sqlite3_bind_int64(dirty_insert_, 2, truncated(rect.x()));
    sqlite3_bind_int64(dirty_insert_, 3, truncated(rect.y()));
    sqlite3_bind_int64(dirty_insert_, 4, truncated(rect.width()));
    sqlite3_bind_int64(dirty_insert_, 5, truncated(rect.height()));
    sqlite3_bind_int64(dirty_insert_, 6, sqlite3_int64(bulkFileOffset));
    sqlite3_bind_int(dirty_insert_, 7, compressedLength);
    sqlite3_bind_int(dirty_insert_, 8, compressType);
    step(dirty_insert_, "dirty_insert");
}

// Inserts or replaces one named value, relying on the UNIQUE constraint on name. It joins the open
// transaction, or is committed at once if there is none.
void DBStateStore::storeState(const QString& name, const QByteArray& data)
{
    std::lock_guard guard(dbLock_);
    if (!state_insert_ || !state_select_)
        throw_(QStringLiteral("storeState"));
    const QByteArray key = name.toUtf8();
    sqlite3_reset(state_insert_);
    sqlite3_bind_text(state_insert_, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(state_insert_, 2, data.constData(), int(data.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(state_insert_);
    sqlite3_reset(state_insert_);
    if (rc != SQLITE_DONE)
        throw VMRException(QStringLiteral("Stage"), stringWithFormat("Cannot insert/update row for state %@, err: %ld", name, long(rc)));
}

// Returns a value only for a blob of at least one byte. A missing name, a NULL, another type and
// an empty blob give nullopt alike, so a stored empty value reads back as nothing. An SQLite error
// raises.
std::optional<QByteArray> DBStateStore::retrieveState(const QString& name)
{
    std::lock_guard guard(dbLock_);
    if (!state_select_)
        throw_(QStringLiteral("retrieveState"));
    const QByteArray key = name.toUtf8();
    sqlite3_reset(state_select_);
    sqlite3_bind_text(state_select_, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(state_select_);
    std::optional<QByteArray> result;
    if (rc == SQLITE_DONE) {
        VMR_LOG_ERROR(Application, "No data returned");
    } else if (rc != SQLITE_ROW) {
        sqlite3_reset(state_select_);
        throw VMRException(QStringLiteral("Stage"), stringWithFormat("Cannot get row for state %@, err: %ld", name, long(rc)));
    } else {
        const int type = sqlite3_column_type(state_select_, 0);
        if (type == SQLITE_NULL) {
            VMR_LOG_ERROR(Application, "No value for %@", name);
        } else if (type == SQLITE_BLOB) {
            const int n = sqlite3_column_bytes(state_select_, 0);
            // The bytes are copied before the reset below, which makes SQLite's pointer invalid.
            if (n > 0)
                result = QByteArray(static_cast<const char*>(sqlite3_column_blob(state_select_, 0)), n);
        }
    }
    sqlite3_reset(state_select_);
    return result;
}

// Returns the first column of the first row as text, so integers arrive as decimal digits. No row,
// a NULL or an empty query gives nullopt; an SQLite error raises. With no connection, preparing
// fails without a message and the answer is nullopt too.
std::optional<QString> DBStateStore::singleValueQuery(const QString& sql)
{
    if (sql.isEmpty())
        return std::nullopt;
    std::lock_guard guard(dbLock_);
    sqlite3_stmt* stmt = nullptr;
    const QByteArray text = sql.toUtf8();
    int rc = sqlite3_prepare_v2(pdb_, text.constData(), int(text.size()), &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    std::optional<QString> result;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // Copied before the finalise, which may replace the connection's message.
        const QString message = pdb_ ? QString::fromUtf8(sqlite3_errmsg(pdb_)) : QString();
        sqlite3_finalize(stmt);
        if (!message.isEmpty())
            throw VMRException(QStringLiteral("DBStateStore"), stringWithFormat("Cannot perform query %@, %@", sql, message));
        return result;
    }
    const int columns = sqlite3_column_count(stmt);
    if (rc == SQLITE_DONE)
        VMR_LOG_ERROR(Application, "No data returned for query %@", sql);
    else if (columns == 0)
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "No columns of data returned for query %@", sql);
    else if (sqlite3_column_type(stmt, 0) == SQLITE_NULL)
        VMR_LOG_ERROR(Application, "No ptr returned from result[%ld], returning nil", long(columns));
    else
        result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return result;
}

// max() over an empty table still yields one row, holding NULL, which arrives here as nullopt. So
// 0 can mean no frames as well as a frame numbered 0.
long DBStateStore::lastRecordedFrameNo()
{
    const auto v = singleValueQuery(QStringLiteral("select max(frame_no) from frames;"));
    return v ? v->toLong() : 0;
}

long DBStateStore::firstRecordedFrameNo()
{
    const auto v = singleValueQuery(QStringLiteral("select min(frame_no) from frames;"));
    return v ? v->toLong() : 0;
}

uint64_t DBStateStore::firstVideoFrameTime()
{
    const auto v = singleValueQuery(QStringLiteral("select min(timeStamp) from frames;"));
    return v ? v->toULongLong() : 0;
}

// Raises on an empty frames table, where firstVideoFrameTime() answers 0.
uint64_t DBStateStore::lastVideoFrameTime()
{
    const auto v = singleValueQuery(QStringLiteral("select max(timeStamp) from frames;"));
    if (!v)
        throw VMRException(QStringLiteral("DBStore"),
                           QStringLiteral("No result returned for query - something is wrong with the DB or state"));
    return v->toULongLong();
}

std::unique_ptr<DBCursor> DBStateStore::cursorForSQL(const QString& sql)
{
    return DBCursor::cursorForSQL(sql, this);
}

void DBStateStore::close()
{
    if (!pdb_)
        return;
    // Set before the lock is taken: reconstructProxtFramesFrom holds dbLock_ for its whole run and
    // tests inClose() before each row, so it stops early and lets this thread in.
    inClose_ = true;
    std::lock_guard guard(dbLock_);
    // Another thread may have closed the database while this one waited for the lock.
    if (!pdb_)
        return;
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Committing database before we close");
    if (commit_transaction_) {
        try {
            // With no transaction open the commit fails. Like other commit failures it is only
            // logged, so that closing goes on and the destructor does not raise.
            commit();
        } catch (const VMRException& e) {
            VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Error comitting (DB might be in an inconsistent state) : %@",
                              e.description());
        }
    }
    closePreparedStatements();
    // A cursor still alive holds a statement of this connection; plain sqlite3_close would then
    // refuse (SQLITE_BUSY) and the connection, with all its memory, would be lost. The v2 form
    // frees it when the last statement is finalised.
    const int rc = sqlite3_close_v2(pdb_);
    if (rc != SQLITE_OK)
        VMR_LOG_ERROR(Application, "sqlite3_close returned %d", rc);
    pdb_ = nullptr;
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Database committed and closed");
}

// Nulling the members makes the writers' checks raise after close() instead of using a finalised
// statement. Finalising a null pointer does nothing, so a repeated call is harmless.
void DBStateStore::closePreparedStatements()
{
    for (sqlite3_stmt** s : {&begin_transaction_, &frame_insert_, &painted_insert_, &dirty_insert_, &commit_transaction_,
                             &state_insert_, &state_select_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
}

void DBStateStore::throw_(const QString& operation) const
{
    throw VMRException(QStringLiteral("DB"),
                       stringWithFormat("Cannot perform '%@', the statement has not been prepared.", operation));
}

QString DBStateStore::dbFilename() const
{
    std::lock_guard guard(propertyLock_);
    return dbFilename_;
}

std::optional<DBStateStore::Clock::time_point> DBStateStore::lastCommitTime() const
{
    std::lock_guard guard(propertyLock_);
    return lastCommitTime_;
}

void DBStateStore::setLastCommitTime(std::optional<Clock::time_point> t)
{
    std::lock_guard guard(propertyLock_);
    lastCommitTime_ = t;
}

// Rebuilds the frames stored after fromTime, oldest first, giving each the last kept frame as its
// predecessor. Records that do not fit or are damaged are left out and counted; a block past the
// end of the bulk file ends the run with the frames gathered so far. bulk must not be null; movie
// is needed only when the first row is not a keyframe. SQLite errors and unexpected column types
// raise.
std::vector<std::shared_ptr<ProxyRawFrame>> DBStateStore::reconstructProxtFramesFrom(uint64_t fromTime,
                                                                                      const ProgressCallback& callback,
                                                                                      const QSizeF& bufferSize,
                                                                                      const std::shared_ptr<BulkFile>& bulk,
                                                                                      StoredFrameMovie* movie)
{
    std::lock_guard guard(dbLock_);
    std::vector<std::shared_ptr<ProxyRawFrame>> result;
    int skipped = 0;
    // Cleared at the start and updated at each loss, so the counts hold for this run even if it
    // raises. A frame counted as damaged is also counted as skipped, but not the reverse.
    skippedByLastReconstruction_.store(0);
    damagedInLastReconstruction_.store(0);
    int damagedPictures = 0;
    // The comparison is strict: a frame stamped exactly fromTime is not returned.
    auto frames = cursorForSQL(QStringLiteral("select * from frames where timeStamp > ?1 order by timeStamp asc"));
    frames->bindInt64(1, int64_t(fromTime));
    const uint64_t bulkSize = bulk->seekToEnd();
    const int width = int(bufferSize.width()), height = int(bufferSize.height());
    std::shared_ptr<ProxyRawFrame> predecessor;
    bool goOn = true;
    bool firstRowSeen = false;
    // When close() cuts the loop short, the frames rebuilt so far are returned without an error.
    while (goOn && !inClose() && frames->next()) {
        ProxyRawFrame::StoredValues v;
        v.frameNo = frames->intForColumn(0);
        v.yuv = frames->intForColumn(1) != 0;
        v.timeStamp = frames->longLongForColumn(2);
        v.offsetX = frames->intForColumn(3);
        v.offsetY = frames->intForColumn(4);
        v.keyframe = frames->intForColumn(5) != 0;
        v.hMov = frames->intForColumn(6);
        v.vMov = frames->intForColumn(7);
        const uint64_t location = bulkPositionFromStored(frames->longLongForColumn(8));
        v.width = width;
        v.height = height;

        // A first row that is not a keyframe needs a picture to build on, so the movie's last one
        // is used. It becomes a keyframe numbered one lower, 41 for a first row of 42, which
        // serves as predecessor but is not put into the result. If it cannot be read, the whole
        // reconstruction raises instead of skipping the frame.
        if (!firstRowSeen && !v.keyframe) {
            firstRowSeen = true;
            std::shared_ptr<PixelBuffer> image;
            try {
                if (!movie)
                    throw VMRException(QStringLiteral("Movie"), QStringLiteral("there is no movie to read it from"));
                image = movie->imageAtTime(movie->lastVideoFrameTime(), movie->timeScale(), RawFrame::pixelTypeForColorspaceIsYuv(v.yuv));
            } catch (const VMRException& e) {
                throw VMRException(QStringLiteral("DB"), stringWithFormat("Cannot reconstruct first keyframe, %@", e.description()));
            }
            VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Keyframe Buffer width: %ld, height: %ld", long(image->width()),
                              long(image->height()));
            ProxyRawFrame::StoredValues k;
            k.frameNo = v.frameNo - 1;
            k.yuv = v.yuv;
            k.keyframe = true;
            k.width = width;
            k.height = height;
            predecessor = ProxyRawFrame::fromStoredValues(k, nullptr, bulk, {}, {}, {}, 0);
            predecessor->takeOwnershipOf(image);
        }
        // Set for a keyframe too, so that a later delta does not get the movie's picture as its
        // base.
        firstRowSeen = true;

        std::vector<PaintedRect> painted;
        auto p = cursorForSQL(QStringLiteral(
            "select origin_x, origin_y, width, height, vl, vr, vt, vb, tl, tr, tt, tb from painted_rects where frame_no = ?1"));
        p->bindInt64(1, v.frameNo);
        while (p->next()) {
            RenderCoords c;
            c.vertLeft = p->intForColumn(4);
            c.vertRight = p->intForColumn(5);
            c.vertTop = p->intForColumn(6);
            c.vertBottom = p->intForColumn(7);
            c.texLeft = p->intForColumn(8);
            c.texRight = p->intForColumn(9);
            c.texTop = p->intForColumn(10);
            c.texBottom = p->intForColumn(11);
            painted.emplace_back(QRectF(p->longLongForColumn(0), p->longLongForColumn(1), p->longLongForColumn(2),
                                        p->longLongForColumn(3)),
                                 c, QVariant());
        }

        std::vector<QRectF> dirty;
        std::vector<DirtyRectMetadata> lengths;
        bool damaged = false;
        // With select *, column 0 is frame_no, 1 to 4 the rectangle, 5 the block's offset, 6 its
        // length and 7 its type.
        auto d = cursorForSQL(QStringLiteral("select * from dirty_rects where frame_no = ?1"));
        d->bindInt64(1, v.frameNo);
        for (long row = 0; goOn && d->next(); ++row) {
            dirty.emplace_back(d->longLongForColumn(1), d->longLongForColumn(2), d->longLongForColumn(3), d->longLongForColumn(4));
            const int64_t length = d->longLongForColumn(6);
            const int64_t type = d->longLongForColumn(7);
            const uint64_t blockAt = bulkPositionFromStored(d->longLongForColumn(5));
            // Both values are checked as 64 bits before they are narrowed: a length of 4294967297
            // would otherwise turn into 1.
            if (length < 0 || length > std::numeric_limits<int32_t>::max() || type < INT32_MIN || type > INT32_MAX) {
                damaged = true;
                // A placeholder keeps lengths in step with dirty. The frame is dropped below, but
                // its remaining rows are still read, and one reaching past the end of the bulk
                // file still stops the run.
                lengths.emplace_back(int32_t(DirtyRectMetadata::kLZF), 0);
                continue;
            }
            lengths.emplace_back(int32_t(type), int32_t(length));
            // A block may end exactly at the end of the file: with a bulkSize of 1000 and an
            // offset of 900, length 100 passes and 101 stops the run. The second test catches an
            // offset so large that the sum wraps round to a small number.
            if (blockAt + uint64_t(length) > bulkSize || blockAt > bulkSize) {
                VMR_LOG_ERROR(Application, "Bulk file data exceeded by frame %d, rect %ld.  Skipping remaining frames, we've run out of data",
                              v.frameNo, row);
                goOn = false;
            }
        }
        // This frame is dropped along with the later ones, and none of them is added to the
        // skipped count.
        if (!goOn)
            break;
        if (damaged) {
            VMR_LOG_ERROR(Application, "Stored frame %d has a damaged block length; it is skipped", v.frameNo);
            skippedByLastReconstruction_.store(++skipped);
            continue;
        }
        std::shared_ptr<ProxyRawFrame> proxy;
        try {
            proxy = ProxyRawFrame::fromStoredValues(v, predecessor, bulk, std::move(painted), std::move(dirty), std::move(lengths), location);
        } catch (const VMRException& e) {
            // A record that does not fit the frame (an earlier run's file, damaged or not ours) is
            // left out; the chain goes on from the frame before it.
            VMR_LOG_ERROR(Application, "Stored frame %d is skipped: %@", v.frameNo, e.description());
            // A delta left without the frame before it, which was damaged, is lost to that damage.
            if (!predecessor && damagedPictures > 0)
                damagedInLastReconstruction_.store(++damagedPictures);
            skippedByLastReconstruction_.store(++skipped);
            continue;
        }
        // Its blocks read back as something else (the bulk file overwritten or damaged): rebuilt,
        // the frame would be black where they belong. It is left out like a record that does not
        // fit, and counted, so that the loss is told rather than recorded as a picture.
        if (!proxy->storedBlocksReadable()) {
            VMR_LOG_ERROR(Application, "Stored frame %d is skipped: its picture in the bulk file is damaged", v.frameNo);
            damagedInLastReconstruction_.store(++damagedPictures);
            skippedByLastReconstruction_.store(++skipped);
            continue;
        }
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Reconstructing stored frame %ld, %ld dirty rects", long(v.frameNo),
                          long(proxy->dirtyRects().size()));
        // Called only for frames that are kept, with dbLock_ held, so a slow callback keeps other
        // users of the database waiting.
        if (callback)
            callback(v.frameNo);
        result.push_back(proxy);
        predecessor = proxy;
    }
    return result;
}
