#pragma once
// Builders for answers shaped like the mirror's listings: one JSON line, a
// message field with the endpoint's success text, then the works.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/endpoints.h"

namespace pixiv::test {

struct fixture_work {
    std::string id;
    std::string title; // as the answer writes it, escapes included
    std::string extension = "jpg";
    int images = 1;          // pages of the work: _p0, _p1, ...
    std::string artist = {}; // the artist's name in the work's preview, if any
    std::string type = "illust";
    std::string more = {}; // further members of the work's object, as JSON text
};

// `text` `times` times over: long names for the cut to 255 bytes.
inline std::string repeated(std::string_view text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

inline std::string image_path(const fixture_work& w, int index = 0)
{
    return "2020/07/11/00/00/01/" + w.id + "_p" + std::to_string(index) + "." + w.extension;
}

inline std::string work_json(const fixture_work& w)
{
    std::string json =
        R"({"id":)" + w.id + R"(,"artistId":7,"title":")" + w.title + R"(","type":")" + w.type + R"(","imageUrls":[)";
    for (int i = 0; i < w.images; ++i) {
        if (i) json += ',';
        json += R"({"original":")" + std::string(origin_image_base) + "/img-original/img/" + image_path(w, i) + R"("})";
    }
    json += "]";
    if (!w.artist.empty()) json += R"(,"artistPreView":{"id":7,"name":")" + w.artist + R"(","account":"acc"})";
    if (!w.more.empty()) json += "," + w.more;
    return json + "}";
}

// A listing page; `artist` adds the artist object that artist pages carry.
inline std::string listing_answer(std::string_view information, const std::vector<fixture_work>& works,
                                  std::string_view artist = {})
{
    std::string body = R"({"message":")" + std::string(information) + R"(","data":[)";
    for (size_t i = 0; i < works.size(); ++i) {
        if (i) body += ',';
        body += work_json(works[i]);
    }
    body += "]";
    if (!artist.empty()) body += R"(,"artist":{"id":7,"name":")" + std::string(artist) + R"(","account":"acc"})";
    return body + "}";
}

// The answer to a page beyond the last.
inline std::string empty_answer(std::string_view information)
{
    return R"({"message":")" + std::string(information) + R"("})";
}

} // namespace pixiv::test
