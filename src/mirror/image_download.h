#pragma once
// The body of one image worker.

#include <cstddef>
#include <string>

#include "log/log_port.h"
#include "mirror/download_pool.h"
#include "mirror/image_progress.h"
#include "config/run_config.h"

namespace pixiv {

// How a download ended when it did not throw.
enum class download_end { saved, already_there, status_refused };
struct download_result {
    download_end end;
    std::size_t bytes = 0; // written, when saved
    std::string path = {}; // of the image's file, when saved or already there
    long status = 200;     // of the answer
};

// Fetches the job's image, writes it as it arrives into an unnamed file in
// pixivimg/<file> and gives it the job's file name unless that exists; an image
// whose name exists is still fetched, but written nowhere. Every log
// line goes through the hand-over; a worker never appends to the window
// itself. Throws on an unexpected failure (network, file system); the image
// then gets no name. The body's bytes are counted in `progress` as they
// arrive, when given.
download_result download(const pool_entry& name_url_id, const std::string& file, const run_config& mirror,
                         log_handover& log, image_progress* progress = nullptr);

// The request headers of an image GET, in the order they are sent.
std::vector<std::string> image_request_headers(const std::string& id, const run_config& mirror);

} // namespace pixiv
