#pragma once
// The mirror service's fixed addresses. They are set here when the program is
// built and nowhere else; the program has no setting that changes them.

#include <string_view>

namespace pixiv {

inline constexpr std::string_view api_base = "https://api.pixivic.com";
inline constexpr std::string_view image_base = "https://original.img.cheerfun.dev";
inline constexpr std::string_view origin_image_base = "https://i.pximg.net";
inline constexpr std::string_view web_base = "https://pixivic.com";
inline constexpr std::string_view referer_token = "2e1a3f7c";

} // namespace pixiv
