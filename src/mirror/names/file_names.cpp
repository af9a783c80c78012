#include "mirror/names/file_names.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace pixiv {
namespace {
constexpr std::string_view image_extension = ".jpg";
}

std::string title_rule(std::string_view title)
{
    std::string name;
    name.reserve(title.size());
    for (char c : title) {
        if (c == '\\' || c == '/') name += '_';
        else if (c != '?') name += c;
    }
    return name;
}

std::string cut_to(std::string_view text, std::size_t bytes)
{
    if (text.size() <= bytes) return std::string(text);
    // ICU's macro steps back from a trail byte to its character's lead byte;
    // bytes that are no UTF-8 are cut where they stand.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto end = static_cast<int32_t>(std::min<std::size_t>(bytes, INT32_MAX));
    U8_SET_CP_START(s, 0, end);
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::string image_file_name(std::string_view name)
{
    return std::string(name) + std::string(image_extension);
}

std::string image_name(std::string_view title)
{
    return cut_to(title, longest_name - image_extension.size());
}

std::string query_folder_name(std::string_view text)
{
    std::string name = cut_to(text, longest_name);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

std::string artist_folder_text(std::string_view name, std::string_view artist_id)
{
    const std::size_t id_bytes = std::min(artist_id.size(), longest_name);
    return cut_to(title_rule(name), longest_name - id_bytes) + std::string(artist_id);
}

} // namespace pixiv
