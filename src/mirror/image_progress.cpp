#include "mirror/image_progress.h"

#include <algorithm>

namespace pixiv {

void counted_body::settle()
{
    if (!sized_) return;
    progress_->owed -= owed_;
    --progress_->sized_under_way;
    sized_ = false;
    owed_ = 0;
}

void counted_body::begin(const answer_start& start)
{
    settle();
    counted_ = false;
    // Handed on first: an answer the body refuses (it throws) is not counted.
    if (body_) body_->begin(start);
    const std::int64_t announced = start.announced;
    counted_ = progress_ && (start.status == 200 || start.status == 206);
    if (!counted_ || announced < 0) return;
    ++progress_->sized;
    progress_->announced += announced;
    progress_->owed += announced;
    ++progress_->sized_under_way;
    sized_ = true;
    owed_ = announced;
}

void counted_body::take(std::string_view piece)
{
    if (counted_) {
        const auto size = static_cast<long long>(piece.size());
        progress_->arrived += size;
        // A body longer than announced (a content coding undone) owes nothing more.
        const long long paid = std::min(size, owed_);
        progress_->owed -= paid;
        owed_ -= paid;
    }
    if (body_) body_->take(piece);
}

} // namespace pixiv
