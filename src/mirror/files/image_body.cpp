/*
 * Streams a response into an unnamed file that begin() opens, take() fills and publish() names
 * last, so a partial image never appears under the name.
 */
#include "mirror/files/image_body.h"

#include <utility>

namespace pixiv {

image_body::image_body(std::string folder, std::string file_name)
    : folder_(std::move(folder)), file_name_(std::move(file_name))
{
}

void image_body::begin(long status, std::int64_t)
{
    if (status != 200) return;
    name_taken_ = name_taken(folder_ + "/" + file_name_);
    if (!name_taken_) file_.emplace(folder_, file_name_);
}

void image_body::take(std::string_view piece)
{
    if (!file_) return;
    file_->write_all(piece);
}

bool image_body::publish()
{
    // Also false when the status was not 200.
    return !name_taken_ && file_ && file_->publish();
}

} // namespace pixiv
