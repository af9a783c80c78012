#pragma once
// An image fetched through the program's own image request, its body kept as
// text: for tests that look at what arrived rather than at a file.

#include <cstdint>
#include <string>
#include <string_view>

#include "mirror/net/http_client.h"

namespace pixiv::test {

inline std::string image_text(const std::string& url, const run_config& config)
{
    struct text final : body_consumer {
        std::string body;
        void begin(const answer_start&) override {}
        void take(std::string_view piece) override { body.append(piece); }
    } answer;
    http_get_image(url, {}, config, answer);
    return answer.body;
}

// The run's pace for a test's transfers, and none again after them.
struct scoped_pace {
    explicit scoped_pace(const download_pace& pace) { set_download_pace(pace); }
    ~scoped_pace() { set_download_pace({}); }
    scoped_pace(const scoped_pace&) = delete;
    scoped_pace& operator=(const scoped_pace&) = delete;
};

} // namespace pixiv::test
