/*
 * Wraps SQLite's C calls so that results come back as values and failures as exceptions. A
 * connection opens the file, and statements are prepared on it, bound, stepped, read by column and
 * reset before they run again. Each statement keeps a reference to its connection to report errors
 * through, so the connection must outlive it.
 */
#include "store/archive/sqlite_handles.h"

#include <sqlite3.h>

namespace pixiv {

void sqlite_connection::closer::operator()(sqlite3* db) const
{
    // The v2 form defers the real close while statements are still unfinalized, where plain
    // sqlite3_close would refuse with SQLITE_BUSY.
    sqlite3_close_v2(db);
}

sqlite_connection::sqlite_connection(const std::string& file, int flags)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    db_.reset(db); // a handle comes back even when the open fails, and must be closed
    if (rc != SQLITE_OK) fail(rc, "cannot open");
    // The extended codes tell SQLITE_BUSY_SNAPSHOT from SQLITE_BUSY; code()
    // keeps the primary one.
    sqlite3_extended_result_codes(db, 1);
}

void sqlite_connection::fail(int code, std::string_view doing) const
{
    // The handle is null only when SQLite could not allocate one. Otherwise the message is that of
    // the latest call on it, so fail must come before any other.
    const char* message = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code);
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY.
    throw sqlite_error(code & 0xFF, std::string(doing) + ": " + message);
}

void sqlite_connection::execute(const char* sql, std::string_view doing)
{
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, doing.empty() ? std::string_view(sql) : doing);
}

std::int64_t sqlite_connection::integer(const char* sql)
{
    sqlite_statement statement(*this, sql);
    // An empty result is no SQLite failure, so sqlite3_errmsg would have nothing fitting to say.
    if (!statement.step()) throw sqlite_error(SQLITE_ERROR, std::string(sql) + ": no row");
    return statement.integer(0);
}

std::string sqlite_connection::text(const char* sql)
{
    sqlite_statement statement(*this, sql);
    if (!statement.step()) throw sqlite_error(SQLITE_ERROR, std::string(sql) + ": no row");
    return statement.text(0);
}

bool sqlite_connection::read_only() const
{
    return sqlite3_db_readonly(db_.get(), "main") == 1;
}

void sqlite_statement::finalizer::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

sqlite_statement::sqlite_statement(sqlite_connection& db, std::string_view sql) : db_(db)
{
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &statement, nullptr);
    statement_.reset(statement);
    if (rc != SQLITE_OK) db.fail(rc, sql);
}

sqlite_statement& sqlite_statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT has SQLite copy the text, so the caller's buffer may go before step().
    const int rc =
        sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) db_.fail(rc, "cannot bind a parameter");
    return *this;
}

sqlite_statement& sqlite_statement::bind(int index, std::int64_t value)
{
    const int rc = sqlite3_bind_int64(statement_.get(), index, value);
    if (rc != SQLITE_OK) db_.fail(rc, "cannot bind a parameter");
    return *this;
}

bool sqlite_statement::step()
{
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.fail(rc, sqlite3_sql(statement_.get()));
}

std::int64_t sqlite_statement::integer(int column) const
{
    return sqlite3_column_int64(statement_.get(), column);
}

std::string sqlite_statement::text(int column) const
{
    // Text comes before its byte count, since fetching it may convert the value. NULL gives an
    // empty string.
    const auto* bytes = sqlite3_column_text(statement_.get(), column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column)))
                 : std::string();
}

void sqlite_statement::reset()
{
    sqlite3_reset(statement_.get());
    // sqlite3_reset alone keeps the old bindings; once cleared, a parameter left unbound reads as
    // NULL.
    sqlite3_clear_bindings(statement_.get());
}

} // namespace pixiv
