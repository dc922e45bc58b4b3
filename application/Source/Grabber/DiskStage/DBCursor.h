#pragma once
// A forward-only cursor over one query of a frame database. Values are bound, never pasted into
// the text. Not locked by itself: used inside operations that hold the store's lock.

#include <QString>
#include <cstdint>
#include <memory>

struct sqlite3_stmt;
class DBStateStore;

class DBCursor {
public:
    // Raises "Cursor" without an open store, "DiskStage" when the query does not prepare.
    DBCursor(const QString& sql, DBStateStore* store);
    static std::unique_ptr<DBCursor> cursorForSQL(const QString& sql, DBStateStore* store)
    {
        return std::make_unique<DBCursor>(sql, store);
    }
    ~DBCursor();
    DBCursor(const DBCursor&) = delete;
    DBCursor& operator=(const DBCursor&) = delete;

    // Parameters (1-based), bound before the first next().
    void bindInt64(int index, int64_t value);

    // One step: true with a row, false at the end. Raises "Cursor" on an SQLite error.
    bool next();
    bool hasNext() const { return hasNext_; }
    int columnCount() const;
    int32_t intForColumn(int col);
    int64_t longLongForColumn(int col);
    uint64_t unsignedLongLongForColumn(int col);
    QString stringForColumn(int col);
    // Raises "Cursor" unless the column exists and has that SQLite type.
    void checkColumnType(int expectedType, int col);
    QString description() const;
    const QString& sql() const { return sql_; }

private:
    QString sql_;
    sqlite3_stmt* stmt_ = nullptr;
    bool hasNext_ = true;
};
