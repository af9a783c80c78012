#pragma once
// The body of one image worker.

#include <string>

#include "mirror/listing/listing.h"
#include "log/log_port.h"
#include "mirror/mirror_config.h"

namespace pixiv {

// Fetches the entry's image, writes it into an unnamed file in
// pixivimg/<file> and names that <name>.jpg unless the name exists. Every log
// line goes through the hand-over; a worker never appends to the window
// itself. Throws on an unexpected failure (network, file system); the image
// then gets no name.
void download(const pool_entry& name_url_id, const std::string& file, const mirror_config& mirror,
              log_handover& log);

// The request headers of an image GET, in the order they are sent.
std::vector<std::string> image_request_headers(const std::string& id, const mirror_config& mirror);

} // namespace pixiv
