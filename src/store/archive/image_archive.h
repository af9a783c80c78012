#pragma once
// The archive: a SQLite database of every image saved, or found already
// there, by work ID and page. An image it holds is not requested again, even
// when its file has since been moved or deleted; a growing search can stop
// once it reaches works it already holds.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/archive/sqlite_handles.h"

namespace pixiv {

// The archive file cannot serve: not a database, another program's database,
// a damaged or newer archive, or a file that cannot be made or written. Such a
// file is left exactly as it was.
class archive_refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The number SQLite keeps in the file's header for the program that made it
// ("PXDL"), and the layout of the archive's tables: 1 the images, 2 also
// the state of each entry of a watch list.
inline constexpr std::int32_t archive_application_id = 0x5058444C;
inline constexpr std::int32_t archive_schema_version = 2;

struct archived_image {
    std::string work_id;
    int page = 0;
    std::string file; // the image's path, as absolute
    std::uint64_t bytes = 0;
};

// How the last run of a watch list's entry went.
struct watch_state {
    std::string checked;          // UTC, as 2020-07-11T08:30:00Z
    long long new_images = 0;     // saved by that run
    long long all_new_images = 0; // saved by all its runs
    bool succeeded = false;
    std::string failure; // why its last failed run failed; empty when none did
    std::string failed;  // when that was
};

// One connection, shared by the command's thread and every image worker; a
// lock lets one of them at a time use it. Other processes may use the same
// file at once: it is kept in WAL mode, and a writer waits for another's
// write to end.
class image_archive {
public:
    // Opens `file`, or makes it a new archive when it is missing or empty;
    // an archive of an older layout is brought up to date. Only a regular
    // file is opened, and only one SQLite finds whole. Throws archive_refused.
    explicit image_archive(const std::string& file);

    // Whether the archive holds this page of the work. Throws sqlite_error.
    bool holds(std::string_view work_id, int page);
    // The file recorded for this page of the work, as an absolute path;
    // nothing when the archive does not hold it. Throws sqlite_error.
    std::optional<std::string> recorded_file(std::string_view work_id, int page);
    // An image just saved under its name: recorded, in place of any record of
    // that page. Throws sqlite_error.
    void record_saved(const archived_image& image);
    // An image whose name was found taken: recorded only when no other image
    // of the archive is that file, for two works of one name share one file.
    // Throws sqlite_error.
    void record_found(const archived_image& image);

    // A run of a watch list's entry has ended, having saved `new_images`;
    // `failure` says why it failed, if it did. Throws sqlite_error.
    void record_check(std::string_view entry, long long new_images, const std::optional<std::string>& failure);
    // Every entry ever checked, by its text. Throws sqlite_error.
    std::map<std::string, watch_state> watch_states();

private:
    explicit image_archive(sqlite_connection db);
    friend std::unique_ptr<image_archive> archive_to_read(const std::string& file);

    std::mutex mutex_;
    sqlite_connection db_;
    sqlite_statement holds_;
    sqlite_statement saved_;
    sqlite_statement found_;
    // Made on first use: most runs keep no watch list.
    std::optional<sqlite_statement> checked_;
};

// The archive `file` names; none for an empty name. Throws archive_refused.
std::unique_ptr<image_archive> archive_named(const std::string& file);
// The same for a run that changes nothing: the file is only read, and none
// is made; none either for a missing or empty file, which holds no image.
// Its records cannot be written. Throws archive_refused.
std::unique_ptr<image_archive> archive_to_read(const std::string& file);

// The time a writer waits for another process's write to end. A write takes
// milliseconds; this is far more than two programs sharing one archive ever
// make each other wait.
inline constexpr int archive_busy_milliseconds = 30000;

} // namespace pixiv
