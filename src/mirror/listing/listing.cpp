#include "mirror/listing/listing.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mirror/endpoints.h"
#include "mirror/listing/address_escape.h"
#include "mirror/listing/listing_json.h"
#include "mirror/names/file_names.h"

namespace pixiv {
namespace {

// Answers are untrusted and can be large; RE2 keeps every scan linear.
RE2::Options pattern_options()
{
    RE2::Options options;
    options.set_max_mem(64 << 20);
    options.set_log_errors(false);
    return options;
}

// Each pattern with the fixed text that all its matches start with.
constexpr std::string_view image_lead = "\"original\":\"";
constexpr std::string_view title_lead = "\"artistId\":";

std::string image_pattern_text(std::string_view origin)
{
    return std::string(image_lead) + RE2::QuoteMeta(std::string(origin)) +
           R"re(/img-original/img/(.{4}/.{2}/.{2}/.{2}/.{2}/.{2}/([0-9]*)_p0.*?g)")re";
}

// The build's image server is compiled once; another one, from the settings,
// for each listing, which costs little beside the listing's request.
struct image_pattern {
    explicit image_pattern(const std::string& origin)
    {
        static const RE2 build(image_pattern_text(origin_image_base), pattern_options());
        if (origin != origin_image_base) own = std::make_unique<RE2>(image_pattern_text(origin), pattern_options());
        pattern = own ? own.get() : &build;
    }
    std::unique_ptr<RE2> own;
    const RE2* pattern;
};

const RE2& title_pattern()
{
    static const RE2 pattern(std::string(title_lead) + R"re(.*?,"title":"(.*?)","type")re",
                             pattern_options());
    return pattern;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }
std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

// The groups of every match, left to right, each search starting where the
// last match ended: what RE2::FindAndConsume finds. No match starts before
// the next lead, so RE2 starts there; that halves the reader's time.
template <int groups>
std::vector<std::array<std::string_view, groups>> all_matches(std::string_view text,
                                                              std::string_view lead, const RE2& pattern)
{
    std::vector<std::array<std::string_view, groups>> found;
    re2::StringPiece sub[1 + groups];
    size_t from = 0;
    while ((from = text.find(lead, from)) != std::string_view::npos &&
           pattern.Match(piece(text), from, text.size(), RE2::UNANCHORED, sub, 1 + groups)) {
        std::array<std::string_view, groups>& match = found.emplace_back();
        for (int i = 0; i < groups; ++i) match[size_t(i)] = view(sub[i + 1]);
        from = size_t(sub[0].data() + sub[0].size() - text.data());
    }
    return found;
}

// Whether the options ask for more than the patterns give.
bool needs_work_objects(const naming_options& naming, const name_template& form)
{
    return naming.all_pages || naming.keep_extension || naming.metadata || form.has(name_field::artist) ||
           form.has(name_field::artist_id) || form.has(name_field::date) || form.has(name_field::bookmarks) ||
           form.has(name_field::type);
}

// The answer's work objects by their ID; empty when nothing asks for them,
// so that by default an answer is never parsed as JSON.
class work_index {
public:
    work_index(std::string_view html, bool wanted)
    {
        if (!wanted) return;
        for (nlohmann::json& work : listing_works(html)) {
            std::string id = work_id(work);
            by_id_.emplace(std::move(id), std::make_shared<const nlohmann::json>(std::move(work)));
        }
    }
    std::shared_ptr<const nlohmann::json> find(std::string_view id) const
    {
        const auto found = by_id_.find(std::string(id));
        return found == by_id_.end() ? nullptr : found->second;
    }

private:
    // The first work of each ID; the entries of its pages share it.
    std::map<std::string, std::shared_ptr<const nlohmann::json>> by_id_;
};

struct image_page {
    int page;
    std::string url;
};

// The address of an original of pixiv's image server on the mirror; none for
// another host's.
std::optional<std::string> mirror_address(std::string_view original, const mirror_config& mirror)
{
    const std::string lead = mirror.origin_image_base + "/img-original/img/";
    if (!original.starts_with(lead)) return std::nullopt;
    return mirror.image_base + "/img-original/img/" + escape_unfit_bytes(original.substr(lead.size()));
}

// The images of a work to fetch: its first as the patterns found it unless
// its object names it, then with `all_pages` each later page its object
// names on pixiv's image server.
std::vector<image_page> work_pages(const nlohmann::json* work, std::string_view path, bool all_pages,
                                   const mirror_config& mirror)
{
    std::vector<image_page> pages{{0, mirror.image_base + "/img-original/img/" + escape_unfit_bytes(path)}};
    if (!work) return pages;
    const std::vector<std::string> originals = work_originals(*work);
    for (std::size_t page = 0; page < originals.size() && (page == 0 || all_pages); ++page) {
        std::optional<std::string> address = mirror_address(originals[page], mirror);
        if (!address) continue;
        if (page == 0) pages[0].url = std::move(*address);
        else pages.push_back({int(page), std::move(*address)});
    }
    return pages;
}

} // namespace

listing_outcome listing_test(std::string_view information, std::string_view html)
{
    // A marker that is no valid UTF-8 does not compile, and then finds nothing.
    const RE2 marker(RE2::QuoteMeta("{\"message\":\"" + std::string(information) + "\"") +
                         R"(([^\n}]*)\})",
                     pattern_options());
    re2::StringPiece run;
    if (!RE2::PartialMatch(piece(html), marker, &run)) return listing_outcome::no_marker;
    return run.empty() ? listing_outcome::empty_page : listing_outcome::listing;
}

std::optional<std::string> artist_name(std::string_view html)
{
    static const RE2 pattern(R"re("name":"(.*?)","account")re", pattern_options());
    std::string name;
    if (!RE2::PartialMatch(piece(html), pattern, &name)) return std::nullopt;
    return name;
}

listing_page get_downloadpool(std::string_view information, std::string_view html,
                              const mirror_config& mirror)
{
    listing_page page{listing_test(information, html), {}, artist_name(html)};
    if (page.outcome != listing_outcome::listing) return page;

    const image_pattern image(mirror.origin_image_base);
    const auto images = all_matches<2>(html, image_lead, *image.pattern); // {path, id}
    const auto titles = all_matches<1>(html, title_lead, title_pattern());

    const naming_options& naming = mirror.naming;
    const name_template form = parse_name_template(naming.file_name);
    const work_index works(html, needs_work_objects(naming, form));
    const size_t pairs = std::min(images.size(), titles.size());
    page.entries.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        const auto& [path, id] = images[i];
        std::shared_ptr<const nlohmann::json> work = works.find(id);
        const std::string artist = work ? work_artist(*work) : "", artist_id = work ? work_artist_id(*work) : "";
        const std::string date = work ? work_date(*work) : "", bookmarks = work ? work_bookmarks(*work) : "",
                          type = work ? work_type(*work) : "";
        for (image_page& image : work_pages(work.get(), path, naming.all_pages, mirror)) {
            const name_fields fields{titles[i][0], id, artist, artist_id, image.page, date, bookmarks, type};
            const std::string extension = image_extension(image.url, naming.keep_extension);
            page.entries.push_back({image_name(form, fields, naming.all_pages, name_room(extension, naming.metadata), naming.portable_names),
                                    std::string(id), std::move(image.url), image.page,
                                    naming.metadata ? work : nullptr});
        }
    }
    return page;
}

void no_listing(std::string_view information, long status)
{
    if (status != 200)
        throw listing_error("answer is no listing: answered " + std::to_string(status) + "; no listing marker for \"" +
                            std::string(information) + "\"");
    throw listing_error("answer is no listing: marker for \"" + std::string(information) + "\" not found");
}

} // namespace pixiv
