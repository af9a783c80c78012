#pragma once
// How far the image bodies of a run have come, for a front end's progress
// line: the bytes arrived and, of the answers that announced a length, how
// much is still to come. The transfer engine's thread fills it in as pieces
// arrive, while a front end reads it from another.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "mirror/net/http_client.h"

namespace pixiv {

struct image_progress {
    std::atomic<long long> arrived{0};   // body bytes of every answer that brought an image
    std::atomic<long long> sized{0};     // those answers that announced their length
    std::atomic<long long> announced{0}; // the lengths they announced, all together
    // Of the bodies under way that announced a length: how many there are,
    // and the bytes they have yet to bring. A body that ends short (a failed
    // transfer) takes its part out again.
    std::atomic<long long> sized_under_way{0};
    std::atomic<long long> owed{0};
};

// Hands every answer on to the body given for it, and counts in `progress`
// (when given) what an answer of the image (200, or 206 for the rest of it)
// brings. What an answer still owed no longer counts once the next one
// begins or this goes.
class counted_body final : public body_consumer {
public:
    explicit counted_body(image_progress* progress) : progress_(progress) {}
    ~counted_body() override { settle(); }
    counted_body(const counted_body&) = delete;
    counted_body& operator=(const counted_body&) = delete;

    // The body the next answer goes to; it must outlive that answer.
    void pass_to(body_consumer& body) { body_ = &body; }

    void begin(const answer_start& start) override;
    void take(std::string_view piece) override;

private:
    void settle();

    image_progress* progress_;
    body_consumer* body_ = nullptr;
    bool counted_ = false; // the answer brings the image
    bool sized_ = false;   // counted in progress_->sized_under_way
    long long owed_ = 0;   // of the announced length, not yet arrived
};

} // namespace pixiv
