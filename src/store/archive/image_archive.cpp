#include "store/archive/image_archive.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace pixiv {
namespace {

namespace fs = std::filesystem;

// The first layout, as an archive of it was made.
const char* const first_layout = "CREATE TABLE images ("
                                 " work_id TEXT NOT NULL,"
                                 " page INTEGER NOT NULL," // 0 for a work's first image
                                 " file TEXT NOT NULL,"    // absolute path
                                 " bytes INTEGER NOT NULL,"
                                 " recorded TEXT NOT NULL," // UTC, as 2020-07-11T08:30:00Z
                                 " PRIMARY KEY (work_id, page));"
                                 "CREATE INDEX images_by_file ON images (file);";

// From the first layout to the second: the state of each entry of a watch
// list. A new archive is made the first layout, then brought up to date, so
// that there is one way to each layout. An archive newer than the program is
// refused.
const char* const second_layout = "CREATE TABLE watch_entries ("
                                  " entry TEXT PRIMARY KEY,"          // its words one space apart
                                  " checked TEXT NOT NULL,"           // UTC, of its last run
                                  " new_images INTEGER NOT NULL,"     // saved by its last run
                                  " all_new_images INTEGER NOT NULL," // saved by all its runs
                                  " succeeded INTEGER NOT NULL,"      // 1 when its last run did
                                  " failure TEXT,"                    // why its last failed run failed
                                  " failed TEXT);";                   // UTC, of that run

const std::string version_pragmas = "PRAGMA application_id = " + std::to_string(archive_application_id) +
                                    "; PRAGMA user_version = " + std::to_string(archive_schema_version) + ";";

constexpr const char* now = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

// A run of a watch entry: its counts and failure, added to what it had.
const std::string record_check_sql =
    std::string("INSERT INTO watch_entries (entry, checked, new_images, all_new_images, succeeded, failure, failed) "
                "VALUES (?1, ") +
    now + ", ?2, ?2, ?3 IS NULL, ?3, CASE WHEN ?3 IS NULL THEN NULL ELSE " + now +
    " END) ON CONFLICT (entry) DO UPDATE SET checked = excluded.checked, new_images = excluded.new_images, "
    "all_new_images = all_new_images + excluded.new_images, succeeded = excluded.succeeded, "
    "failure = coalesce(excluded.failure, failure), failed = coalesce(excluded.failed, failed)";

enum class contents { blank, older, archive, foreign, newer, damaged };

// Whether the statement compiles: the tables and columns it names are there.
bool compiles(sqlite_connection& db, const char* sql)
{
    try {
        sqlite_statement statement(db, sql);
        return true;
    } catch (const sqlite_error&) {
        return false;
    }
}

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
    if (version < 1 || !compiles(db, "SELECT work_id, page, file, bytes, recorded FROM images LIMIT 0"))
        return contents::damaged;
    if (version == 1) return contents::older;
    if (!compiles(db, "SELECT entry, checked, new_images, all_new_images, succeeded, failure, failed "
                      "FROM watch_entries LIMIT 0"))
        return contents::damaged;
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
    case contents::older:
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

const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// SQLite is handed the archive only when it and each companion file it may
// open beside it are regular files or absent: it would wait for ever on a
// FIFO and read a device as a database. The check goes by name, never by an
// open descriptor, since closing any descriptor of the file would drop the
// locks SQLite holds on it for this process. A file swapped for a FIFO
// between this check and SQLite's open is not caught: only someone who can
// change the folder can do that, and it costs a hang, never a damaged file.
void refuse_unless_regular(const std::string& file)
{
    for (const char* companion : {"", "-wal", "-shm", "-journal"}) {
        const std::string name = file + companion;
        struct stat status {};
        if (::stat(name.c_str(), &status) != 0) {
            if (errno == ENOENT) continue; // made when needed
            throw archive_refused(refusal(file, name + ": " + std::strerror(errno)));
        }
        if (S_ISREG(status.st_mode)) continue;
        const std::string what = kind_of(status.st_mode);
        throw archive_refused(
            refusal(file, *companion ? name + " beside it is " + what : what + ", not a regular file"));
    }
}

// SQLite's own check of the file's pages and indexes, short of comparing
// every index with its table. Throws archive_refused when it finds a fault.
void refuse_unless_whole(sqlite_connection& db, const std::string& file)
{
    const std::string verdict = db.text("PRAGMA quick_check(1)");
    if (verdict != "ok") throw archive_refused(refusal(file, "damaged: " + verdict));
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
    refuse_unless_regular(file);
    if (empty_or_missing(file)) return std::nullopt;
    try {
        sqlite_connection look = look_at(file);
        refuse_unless_usable(look, file);
        refuse_unless_whole(look, file);
        if (contents_of(look) == contents::blank) return std::nullopt;
        return look;
    } catch (const sqlite_error& e) {
        throw refused_for(file, e);
    }
}

sqlite_connection open_once(const std::string& file)
{
    // Looked at before a connection that may write opens it: closing
    // that would fold another program's WAL into its file.
    std::error_code error;
    if (fs::exists(file, error) && fs::file_size(file, error) > 0) {
        sqlite_connection look = look_at(file);
        // One snapshot for all the reads: another program making the same
        // archive may commit its tables between two of them, which would
        // read as a database of another program. Without a WAL beside it the
        // file is read unlocked (look_at); another program that opens it
        // meanwhile writes only to a new WAL until a checkpoint, so only
        // thousands of records written during this check could make it
        // read a page half written, and that is refused, never used.
        look.execute("BEGIN");
        refuse_unless_usable(look, file);
        refuse_unless_whole(look, file);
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
    // the write lock first makes it, the other then finds it made. An
    // archive of the first layout is brought up to date in the same
    // transaction, so it is either upgraded whole or left as it was.
    // A refusal here closes the connection, which rolls the transaction back.
    db.execute("BEGIN IMMEDIATE");
    refuse_unless_usable(db, file);
    switch (contents_of(db)) {
    case contents::blank:
        db.execute((first_layout + std::string(second_layout) + version_pragmas).c_str(), "cannot make its tables");
        break;
    case contents::older:
        db.execute((second_layout + version_pragmas).c_str(), "cannot bring its tables up to date");
        break;
    default: break;
    }
    db.execute("COMMIT");
    return db;
}

// Opens the archive, retrying while another program holds it. SQLite gives
// SQLITE_BUSY at once, without its busy handler, where waiting could
// deadlock: two connections switching one new file to WAL each hold a read
// lock and want the other's gone. Starting again from nothing breaks that, so
// every step waits out another program's lock up to the busy time.
sqlite_connection open_connection(const std::string& file)
{
    refuse_unless_regular(file);
    using clock = std::chrono::steady_clock;
    const clock::time_point give_up = clock::now() + std::chrono::milliseconds(archive_busy_milliseconds);
    for (;;) {
        try {
            return open_once(file);
        } catch (const sqlite_error& e) {
            if (e.code() != SQLITE_BUSY || clock::now() >= give_up) throw refused_for(file, e);
        }
        // A few milliseconds, drawn anew each time, so that two programs that
        // collided once do not keep colliding in step.
        thread_local std::minstd_rand draw(std::random_device{}());
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 20)(draw)));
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
    : db_(std::move(db)), holds_(db_, "SELECT file FROM images WHERE work_id = ?1 AND page = ?2"),
      saved_(db_, std::string("INSERT OR REPLACE INTO images (work_id, page, file, bytes, recorded) "
                              "VALUES (?1, ?2, ?3, ?4, ") +
                      now + ")"),
      found_(db_, std::string("INSERT OR IGNORE INTO images (work_id, page, file, bytes, recorded) "
                              "SELECT ?1, ?2, ?3, ?4, ") +
                      now + " WHERE NOT EXISTS (SELECT 1 FROM images WHERE file = ?3)")
{}

bool image_archive::holds(std::string_view work_id, int page)
{
    return recorded_file(work_id, page).has_value();
}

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

void image_archive::record_check(std::string_view entry, long long new_images,
                                 const std::optional<std::string>& failure)
{
    std::lock_guard lock(mutex_);
    if (!checked_) checked_.emplace(db_, record_check_sql);
    const reset_after done{*checked_};
    checked_->bind(1, entry).bind(2, std::int64_t{new_images});
    if (failure) checked_->bind(3, *failure); // else NULL, as reset leaves it
    checked_->step();
}

std::map<std::string, watch_state> image_archive::watch_states()
{
    std::lock_guard lock(mutex_);
    sqlite_statement rows(db_, "SELECT entry, checked, new_images, all_new_images, succeeded, coalesce(failure, ''), "
                               "coalesce(failed, '') FROM watch_entries");
    std::map<std::string, watch_state> states;
    while (rows.step())
        states[rows.text(0)] = {rows.text(1),         rows.integer(2), rows.integer(3),
                                rows.integer(4) != 0, rows.text(5),    rows.text(6)};
    return states;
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
