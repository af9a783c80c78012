#include "mirror/archive/image_archive.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace pixiv {
namespace {

namespace fs = std::filesystem;

// The first layout. A later one raises user_version and changes an older
// archive when it opens it; an archive newer than the program is refused.
const std::string schema = "CREATE TABLE images ("
                           " work_id TEXT NOT NULL,"
                           " page INTEGER NOT NULL,"  // 0 for a work's first image
                           " file TEXT NOT NULL,"     // absolute path
                           " bytes INTEGER NOT NULL,"
                           " recorded TEXT NOT NULL," // UTC, as 2020-07-11T08:30:00Z
                           " PRIMARY KEY (work_id, page));"
                           "CREATE INDEX images_by_file ON images (file);"
                           "PRAGMA application_id = " + std::to_string(archive_application_id) + ";"
                           "PRAGMA user_version = " + std::to_string(archive_schema_version) + ";";

constexpr const char* now = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

enum class contents { blank, archive, foreign, newer, damaged };

// What the file holds, from reads alone.
contents contents_of(sqlite_connection& db)
{
    const std::int64_t id = db.integer("PRAGMA application_id");
    const std::int64_t version = db.integer("PRAGMA user_version");
    if (id != archive_application_id) {
        const bool empty = db.integer("SELECT count(*) FROM sqlite_schema") == 0;
        return id == 0 && version == 0 && empty ? contents::blank : contents::foreign;
    }
    if (version > archive_schema_version) return contents::newer;
    if (version < archive_schema_version) return contents::damaged;
    try {
        sqlite_statement columns(db, "SELECT work_id, page, file, bytes, recorded FROM images LIMIT 0");
    } catch (const sqlite_error&) {
        return contents::damaged;
    }
    return contents::archive;
}

std::string refusal(const std::string& file, const std::string& reason)
{
    return "archive " + file + ": " + reason + "; the file is left as it is";
}

// Throws archive_refused unless the file is an archive or a blank database.
void refuse_unless_usable(sqlite_connection& db, const std::string& file)
{
    switch (contents_of(db)) {
    case contents::blank:
    case contents::archive: return;
    case contents::foreign: throw archive_refused(refusal(file, "a SQLite database of another program"));
    case contents::newer:
        throw archive_refused(refusal(file, "made by a newer version of this program (layout " +
                                                std::to_string(db.integer("PRAGMA user_version")) + ")"));
    case contents::damaged: throw archive_refused(refusal(file, "damaged: its tables are not an archive's"));
    }
}

sqlite_connection connect(const std::string& file, int flags)
{
    sqlite_connection db(file, flags);
    sqlite3_busy_timeout(db.get(), archive_busy_milliseconds);
    return db;
}

// A connection that reads the file and changes nothing, neither the file nor
// beside it. Without a WAL file beside it the file holds everything, and is
// read as unchanging: a reader of a WAL database would otherwise leave a WAL
// and a shared-memory file beside another program's database.
sqlite_connection look_at(const std::string& file)
{
    std::error_code error;
    if (fs::exists(file + "-wal", error)) return connect(file, SQLITE_OPEN_READONLY);
    std::string uri = "file:";
    for (const char c : fs::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char hex[] = "0123456789ABCDEF";
            uri += {'%', hex[static_cast<unsigned char>(c) >> 4], hex[c & 0xF]};
        } else {
            uri += c;
        }
    }
    return connect(uri + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

// A refusal for what SQLite said of the file.
archive_refused refused_for(const std::string& file, const sqlite_error& e)
{
    if (e.code() == SQLITE_NOTADB) return archive_refused(refusal(file, "not a SQLite database"));
    if (e.code() == SQLITE_CORRUPT) return archive_refused(refusal(file, std::string("damaged: ") + e.what()));
    return archive_refused(refusal(file, e.what()));
}

bool empty_or_missing(const std::string& file)
{
    std::error_code error;
    return !fs::exists(file, error) || (!fs::is_directory(file, error) && fs::file_size(file, error) == 0);
}

// A connection that only reads, for a run that changes nothing; none when
// the file holds no archive yet, and so holds no image.
std::optional<sqlite_connection> open_to_read(const std::string& file)
{
    if (empty_or_missing(file)) return std::nullopt;
    try {
        sqlite_connection look = look_at(file);
        refuse_unless_usable(look, file);
        if (contents_of(look) == contents::blank) return std::nullopt;
        return look;
    } catch (const sqlite_error& e) {
        throw refused_for(file, e);
    }
}

sqlite_connection open_connection(const std::string& file)
{
    try {
        // Looked at before a connection that may write opens it: closing
        // that would fold another program's WAL into its file.
        std::error_code error;
        if (fs::exists(file, error) && !fs::is_directory(file, error) && fs::file_size(file, error) > 0) {
            sqlite_connection look = look_at(file);
            // One snapshot for all the reads: another program making the same
            // archive may commit its tables between two of them, which would
            // read as a database of another program.
            look.execute("BEGIN");
            refuse_unless_usable(look, file);
            look.execute("COMMIT");
        }
        sqlite_connection db = connect(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (db.read_only()) throw archive_refused(refusal(file, "the file cannot be written"));
        // Readers then never wait for a writer, and a writer only for another
        // writer. A file system without shared memory keeps the rollback
        // journal, which works too, only slower.
        db.text("PRAGMA journal_mode = WAL");
        // Records lost to a power cut are found again: their files are there.
        db.execute("PRAGMA synchronous = NORMAL");
        // Another process may be making the same new archive: whoever takes
        // the write lock first makes it, the other then finds it made.
        // A refusal here closes the connection, which rolls the transaction back.
        db.execute("BEGIN IMMEDIATE");
        refuse_unless_usable(db, file);
        if (contents_of(db) == contents::blank) db.execute(schema.c_str(), "cannot make its tables");
        db.execute("COMMIT");
        return db;
    } catch (const sqlite_error& e) {
        throw refused_for(file, e);
    }
}

// Leaves a statement ready for its next use, also after a failure, which
// would otherwise keep its transaction's lock.
struct reset_after {
    sqlite_statement& statement;
    ~reset_after() { statement.reset(); }
};

} // namespace

image_archive::image_archive(const std::string& file) : image_archive(open_connection(file)) {}

image_archive::image_archive(sqlite_connection db)
    : db_(std::move(db)),
      holds_(db_, "SELECT file FROM images WHERE work_id = ?1 AND page = ?2"),
      saved_(db_, std::string("INSERT OR REPLACE INTO images (work_id, page, file, bytes, recorded) "
                              "VALUES (?1, ?2, ?3, ?4, ") + now + ")"),
      found_(db_, std::string("INSERT OR IGNORE INTO images (work_id, page, file, bytes, recorded) "
                              "SELECT ?1, ?2, ?3, ?4, ") + now +
                      " WHERE NOT EXISTS (SELECT 1 FROM images WHERE file = ?3)")
{
}

bool image_archive::holds(std::string_view work_id, int page) { return recorded_file(work_id, page).has_value(); }

std::optional<std::string> image_archive::recorded_file(std::string_view work_id, int page)
{
    std::lock_guard lock(mutex_);
    const reset_after done{holds_};
    if (!holds_.bind(1, work_id).bind(2, std::int64_t{page}).step()) return std::nullopt;
    return holds_.text(0);
}

namespace {

void record(sqlite_statement& statement, const archived_image& image)
{
    const reset_after done{statement};
    statement.bind(1, image.work_id)
        .bind(2, std::int64_t{image.page})
        .bind(3, image.file)
        .bind(4, static_cast<std::int64_t>(image.bytes))
        .step();
}

} // namespace

void image_archive::record_saved(const archived_image& image)
{
    std::lock_guard lock(mutex_);
    record(saved_, image);
}

void image_archive::record_found(const archived_image& image)
{
    std::lock_guard lock(mutex_);
    record(found_, image);
}

std::unique_ptr<image_archive> archive_named(const std::string& file)
{
    return file.empty() ? nullptr : std::make_unique<image_archive>(file);
}

std::unique_ptr<image_archive> archive_to_read(const std::string& file)
{
    if (file.empty()) return nullptr;
    std::optional<sqlite_connection> db = open_to_read(file);
    if (!db) return nullptr;
    return std::unique_ptr<image_archive>(new image_archive(std::move(*db)));
}

} // namespace pixiv
