#pragma once
// How far the image bodies of a run have come, for a front end's progress
// line: the bytes arrived and, of the answers that announced a length, how
// much is still to come. The transfer engine's thread fills it in as pieces
// arrive, while a front end reads it from another.

#include <atomic>

namespace pixiv {

struct image_progress {
    std::atomic<long long> arrived{0};   // body bytes of every image answered 200
    std::atomic<long long> sized{0};     // answers of 200 that announced their length
    std::atomic<long long> announced{0}; // the lengths those announced, all together
    // Of the bodies under way that announced a length: how many there are,
    // and the bytes they have yet to bring. A body that ends short (a failed
    // transfer) takes its part out again.
    std::atomic<long long> sized_under_way{0};
    std::atomic<long long> owed{0};
};

} // namespace pixiv
