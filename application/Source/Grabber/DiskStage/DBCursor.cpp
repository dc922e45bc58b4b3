/*
 * Runs one prepared SQL query on an open store and hands back its rows one at a time. The
 * constructor prepares the statement, values are bound next, and next() must return true before a
 * column is read, since the getters read SQLite's current row. The integer and text getters go
 * through checkColumnType first, so a NULL or a value of another type raises instead of being
 * converted.
 */
#include "DBCursor.h"

#include "DBStateStore.h"
#include "VMRException.h"

#include <sqlite3.h>

DBCursor::DBCursor(const QString& sql, DBStateStore* store) : sql_(sql)
{
    if (!store || !store->db())
        throw VMRException(QStringLiteral("Cursor"), QStringLiteral("Cannot create cursor if no DB specified"));
    const QByteArray text = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(store->db(), text.constData(), int(text.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when the constructor throws, so the statement is released
        // here.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw VMRException(QStringLiteral("DiskStage"), stringWithFormat("Error constructing prepared SQL %@, err: %d", sql, rc));
    }
    sqlite3_reset(stmt_);
}

DBCursor::~DBCursor()
{
    sqlite3_finalize(stmt_);
}

void DBCursor::bindInt64(int index, int64_t value)
{
    sqlite3_bind_int64(stmt_, index, sqlite3_int64(value));
}

bool DBCursor::next()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        hasNext_ = false;
        return false;
    }
    if (rc == SQLITE_ROW) {
        hasNext_ = true;
        return true;
    }
    throw VMRException(QStringLiteral("Cursor"),
                       stringWithFormat("[DBCursor next] received code %d from sqllite (not _DONE or _ROW)", rc));
}

int DBCursor::columnCount() const
{
    return sqlite3_column_count(stmt_);
}

void DBCursor::checkColumnType(int expectedType, int col)
{
    const int n = columnCount();
    if (n == 0 || col < 0 || col > n - 1)
        throw VMRException(QStringLiteral("Cursor"),
                           stringWithFormat("Requested column %ld, only %ld columns in result set", long(col), long(n)));
    const int actual = sqlite3_column_type(stmt_, col);
    if (actual != expectedType)
        throw VMRException(QStringLiteral("Cursor"), stringWithFormat("Expected column type %ld but have type %ld for column %ld",
                                                                      long(expectedType), long(actual), long(col)));
}

int32_t DBCursor::intForColumn(int col)
{
    checkColumnType(SQLITE_INTEGER, col);
    // Keeps the low 32 bits: a stored 4294967297 comes back as 1.
    return int32_t(sqlite3_column_int(stmt_, col));
}

int64_t DBCursor::longLongForColumn(int col)
{
    checkColumnType(SQLITE_INTEGER, col);
    return int64_t(sqlite3_column_int64(stmt_, col));
}

uint64_t DBCursor::unsignedLongLongForColumn(int col)
{
    // Reinterprets the signed 64 bits: a stored -1 comes back as 18446744073709551615.
    return uint64_t(longLongForColumn(col));
}

QString DBCursor::stringForColumn(int col)
{
    checkColumnType(SQLITE_TEXT, col);
    // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt_, col));
}

QString DBCursor::description() const
{
    return stringWithFormat("cursor (%@)", sql_);
}
