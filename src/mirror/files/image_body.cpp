#include "mirror/files/image_body.h"

#include <algorithm>
#include <utility>

namespace pixiv {

image_body::image_body(std::string folder, std::string file_name, image_progress* progress)
    : folder_(std::move(folder)), file_name_(std::move(file_name)), progress_(progress)
{
}

image_body::~image_body() { settle(); }

void image_body::settle()
{
    if (!sized_) return;
    progress_->owed -= owed_;
    --progress_->sized_under_way;
    sized_ = false;
    owed_ = 0;
}

void image_body::begin(long status, std::int64_t announced)
{
    settle();
    counted_ = progress_ && status == 200;
    if (status != 200) return;
    if (counted_ && announced >= 0) {
        ++progress_->sized;
        progress_->announced += announced;
        progress_->owed += announced;
        ++progress_->sized_under_way;
        sized_ = true;
        owed_ = announced;
    }
    name_taken_ = name_taken(folder_ + "/" + file_name_);
    if (!name_taken_) file_.emplace(folder_, file_name_);
}

void image_body::take(std::string_view piece)
{
    if (counted_) {
        const auto size = static_cast<long long>(piece.size());
        progress_->arrived += size;
        // A body longer than announced (a content coding undone) owes nothing more.
        const long long paid = std::min(size, owed_);
        progress_->owed -= paid;
        owed_ -= paid;
    }
    if (!file_) return;
    file_->write_all(piece);
}

bool image_body::publish()
{
    return !name_taken_ && file_ && file_->publish();
}

} // namespace pixiv
