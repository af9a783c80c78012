#pragma once
// An image fetched through the program's own image request, its body kept as
// text: for tests that look at what arrived rather than at a file.

#include <cstdint>
#include <string>
#include <string_view>

#include "mirror/net/http_client.h"

namespace pixiv::test {

inline std::string image_text(const std::string& url, const mirror_config& config)
{
    struct text final : body_consumer {
        std::string body;
        void begin(long, std::int64_t) override {}
        void take(std::string_view piece) override { body.append(piece); }
    } answer;
    http_get_image(url, {}, config, answer);
    return answer.body;
}

} // namespace pixiv::test
