#pragma once
// SQLite's connection and prepared statement, each owned by a small type that
// closes or finalizes it when it goes. Every failure becomes a sqlite_error
// carrying SQLite's primary result code and its message.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pixiv {

class sqlite_error : public std::runtime_error {
public:
    sqlite_error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    // The primary result code: SQLITE_NOTADB, SQLITE_CORRUPT, SQLITE_BUSY...
    int code() const { return code_; }

private:
    int code_;
};

class sqlite_connection {
public:
    // sqlite3_open_v2 with `flags` (SQLITE_OPEN_READONLY, _READWRITE, _CREATE).
    // Opening reads nothing yet: a file that is no database shows as one at
    // its first statement.
    sqlite_connection(const std::string& file, int flags);

    // Runs statements that give no rows; a failure names `doing`, else the SQL.
    void execute(const char* sql, std::string_view doing = {});
    // The first column of the one row `sql` gives, such as a pragma's value.
    std::int64_t integer(const char* sql);
    std::string text(const char* sql);
    bool read_only() const;

    sqlite3* get() const { return db_.get(); }
    [[noreturn]] void fail(int code, std::string_view doing) const;

private:
    struct closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, closer> db_;
};

class sqlite_statement {
public:
    sqlite_statement(sqlite_connection& db, std::string_view sql);

    // Parameters count from 1, as in SQL's ?1.
    sqlite_statement& bind(int index, std::string_view text);
    sqlite_statement& bind(int index, std::int64_t value);
    // True while it gives rows; false once done.
    bool step();
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    // Ready to run again, its parameters cleared.
    void reset();

private:
    struct finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    sqlite_connection& db_;
    std::unique_ptr<sqlite3_stmt, finalizer> statement_;
};

} // namespace pixiv
