#pragma once
// The body of one image worker.

#include <string>

#include "mirror/listing/listing.h"
#include "log/log_port.h"
#include "mirror/mirror_config.h"

namespace pixiv {

// Fetches the entry's image, then creates pixivimg/<file>/<name>.jpg
// exclusively and writes the body into it. Every log line goes through the
// hand-over; a worker never appends to the window itself. Throws on an unexpected failure (network, file system); a file
// whose writing failed part-way is removed.
void download(const pool_entry& name_url_id, const std::string& file, const mirror_config& mirror,
              log_handover& log);

// The request headers of an image GET, in the order they are sent.
std::vector<std::string> image_request_headers(const std::string& id, const mirror_config& mirror);

} // namespace pixiv
