#pragma once
// Listing answers shaped like the mirror's real ones, for the reader's
// benchmark: one JSON line, the success message, then works that carry what
// the real answers carry around the two fields the reader wants (artist
// preview, tags, several pages of four image sizes each, counters), so the
// reader has to skip the same kind and amount of text it skips in use.

#include <cstdint>
#include <string>
#include <string_view>

namespace pixiv::bench {

// Same numbers on every run and every machine: the Python reference reads the
// very bytes the C++ side measured.
class draw {
public:
    explicit draw(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

inline constexpr std::string_view title_words[] = {
    "夏の終わり", "星空",   "初音ミク", "放課後",   "少女", "桜",   "雨上がり", "夜景", "原神",
    "ホロライブ", "落書き", "まとめ",   "らくがき", "水着", "猫耳", "制服",     "幻想", "黄昏",
};
inline constexpr std::string_view tag_names[][2] = {
    {"オリジナル", "original"},
    {"女の子", "girl"},
    {"風景", "landscape"},
    {"創作", "creation"},
    {"初音ミク", "Hatsune Miku"},
    {"原神", "Genshin Impact"},
    {"ホロライブ", "hololive"},
    {"制服", "uniform"},
    {"猫耳", "cat ears"},
    {"女子5000users入り", "5000 bookmarks"},
    {"東方Project", "Touhou Project"},
    {"空", "sky"},
    {"夕焼け", "sunset"},
    {"落書き", "doodle"},
};
inline constexpr std::string_view tools[] = {"CLIP STUDIO PAINT", "SAI", "Photoshop", "Procreate"};
inline constexpr std::string_view artist_names[] = {
    "みかん", "Kuroko", "しろくま", "藤原", "AOI", "ねこぜ", "Ruri", "夜桜",
};

inline std::string two_digits(std::uint64_t n)
{
    return std::string(1, char('0' + n / 10 % 10)) + char('0' + n % 10);
}

// One work of a listing, with `pages` pages of images.
inline std::string work_json(draw& d, std::uint64_t id, int pages)
{
    const std::uint64_t artist = 1000000 + d.below(90000000);
    const std::string date = "2020/07/" + two_digits(1 + d.below(28)) + "/" + two_digits(d.below(24)) + "/" +
                             two_digits(d.below(60)) + "/" + two_digits(d.below(60));
    const std::string ext = d.below(4) == 0 ? "png" : "jpg";
    const std::string sid = std::to_string(id);

    std::string title;
    for (int w = 0, n = 1 + int(d.below(3)); w < n; ++w) {
        if (w) title += ' ';
        title += title_words[d.below(std::size(title_words))];
    }

    std::string j = R"({"id":)" + sid + R"(,"artistId":)" + std::to_string(artist) + R"(,"title":")" + title +
                    R"(","type":"illust","caption":")";
    for (int s = 0, n = 2 + int(d.below(6)); s < n; ++s) {
        j += title_words[d.below(std::size(title_words))];
        j += "を描きました。いつもブックマークありがとうございます！<br />";
    }
    j += R"(","artistPreView":{"id":)" + std::to_string(artist) + R"(,"name":")" +
         std::string(artist_names[d.below(std::size(artist_names))]) + R"(","account":"user_)" +
         std::to_string(artist % 9973) + R"(","avatar":"https://i.pximg.net/user-profile/img/2019/12/01/10/20/30/)" +
         std::to_string(artist) + R"(_170x170.jpg","isFollowed":false},"tags":[)";
    for (int t = 0, n = 5 + int(d.below(8)); t < n; ++t) {
        const auto& tag = tag_names[d.below(std::size(tag_names))];
        if (t) j += ',';
        j += R"({"id":)" + std::to_string(100 + d.below(900000)) + R"(,"name":")" + std::string(tag[0]) +
             R"(","translatedName":")" + std::string(tag[1]) + R"("})";
    }
    j += R"(],"imageUrls":[)";
    for (int p = 0; p < pages; ++p) {
        const std::string file = sid + "_p" + std::to_string(p);
        if (p) j += ',';
        j += R"({"squareMedium":"https://i.pximg.net/c/360x360_70/img-master/img/)" + date + "/" + file +
             R"(_square1200.jpg","medium":"https://i.pximg.net/c/540x540_70/img-master/img/)" + date + "/" + file +
             R"(_master1200.jpg","large":"https://i.pximg.net/c/600x1200_90/img-master/img/)" + date + "/" + file +
             R"(_master1200.jpg","original":"https://i.pximg.net/img-original/img/)" + date + "/" + file + "." + ext +
             R"("})";
    }
    j += R"(],"tools":[")" + std::string(tools[d.below(std::size(tools))]) +
         R"("],"createDate":"2020-07-11T08:30:00","width":)" + std::to_string(800 + d.below(3000)) + R"(,"height":)" +
         std::to_string(800 + d.below(3000)) + R"(,"sanityLevel":2,"restrict":0,"xRestrict":0,"pageCount":)" +
         std::to_string(pages) + R"(,"totalBookmarks":)" + std::to_string(d.below(50000)) + R"(,"totalView":)" +
         std::to_string(d.below(900000)) + R"(,"visible":true,"isLiked":null})";
    return j;
}

// A listing page of `works` works, or, with `min_bytes`, as many works as it
// takes to reach that size (one long line, as the server sends it).
inline std::string listing_answer(std::string_view information, int works, std::size_t min_bytes = 0)
{
    draw d(20200711);
    std::string body = R"({"message":")" + std::string(information) + R"(","data":[)";
    for (int i = 0; i < works || body.size() < min_bytes; ++i) {
        if (i) body += ',';
        // Most works are a single picture; some are sets of a few.
        const int pages = d.below(2) == 0 ? 2 + int(d.below(5)) : 1;
        body += work_json(d, 80000000 + std::uint64_t(i) * 37, pages);
    }
    return body + "]}";
}

} // namespace pixiv::bench
