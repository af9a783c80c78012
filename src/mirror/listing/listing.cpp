#include "mirror/listing/listing.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "config/endpoints.h"
#include "mirror/listing/address_escape.h"
#include "mirror/listing/listing_json.h"
#include "mirror/listing/work_filter.h"
#include "store/names/file_names.h"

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
    static const RE2 pattern(std::string(title_lead) + R"re(.*?,"title":"(.*?)","type")re", pattern_options());
    return pattern;
}

re2::StringPiece piece(std::string_view text)
{
    return {text.data(), text.size()};
}
std::string_view view(re2::StringPiece p)
{
    return {p.data(), p.size()};
}

// The groups of every match, left to right, each search starting where the
// last match ended: what RE2::FindAndConsume finds. No match starts before
// the next lead, so RE2 starts there; that halves the reader's time.
template <int groups>
std::vector<std::array<std::string_view, groups>> all_matches(std::string_view text, std::string_view lead,
                                                              const RE2& pattern)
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
bool needs_work_objects(const naming_options& naming, const name_template& form, const work_filter& filter)
{
    return naming.all_pages || naming.keep_extension || naming.metadata || naming.size != image_size::original ||
           form.has(name_field::artist) || form.has(name_field::artist_id) || form.has(name_field::date) ||
           form.has(name_field::bookmarks) || form.has(name_field::type) || filter.any();
}

// Whether the filters keep the work; a work left out, or kept unjudged, is
// noted in the page. A work of no object has nothing to judge it by.
bool kept(const work_filter& filter, const nlohmann::json* work, std::string_view id, std::string_view title,
          listing_page& page)
{
    if (!filter.any()) return true;
    const filter_verdict verdict =
        work ? filter.judge(*work) : filter_verdict{true, {}, {"every filter: no object of its ID"}};
    if (!verdict.kept) {
        page.left_out.push_back({std::string(id), std::string(title), verdict.reason});
        page.before_date_after = page.before_date_after || verdict.before_date_after;
        return false;
    }
    if (!verdict.unjudged.empty()) {
        std::string lacked;
        for (const std::string& what : verdict.unjudged) lacked += (lacked.empty() ? "" : "; ") + what;
        page.unjudged.push_back({std::string(id), std::string(title), std::move(lacked)});
    }
    return true;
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
std::optional<std::string> mirror_address(std::string_view original, const run_config& mirror)
{
    const std::string lead = mirror.origin_image_base + "/img-original/img/";
    if (!original.starts_with(lead)) return std::nullopt;
    return mirror.image_base + "/img-original/img/" + escape_unfit_bytes(original.substr(lead.size()));
}

// The address of a smaller size of pixiv's image server on the mirror, which
// serves every path of it as it serves the originals; none for another host's.
std::optional<std::string> sized_address(std::string_view sized, const run_config& mirror)
{
    const std::string lead = mirror.origin_image_base + "/";
    if (!sized.starts_with(lead) || sized.size() == lead.size()) return std::nullopt;
    return mirror.image_base + "/" + escape_unfit_bytes(sized.substr(lead.size()));
}

// The key of imageUrls that names the size, for the sizes other than the original.
const char* size_key(image_size size)
{
    return size == image_size::large ? "large" : "medium";
}

// The images of a work to fetch: its first as the patterns found it unless
// its object names it, then with `all_pages` each later page its object
// names on pixiv's image server. With a smaller size, each page at that
// size where its object names one, else its original.
std::vector<image_page> work_pages(const nlohmann::json* work, std::string_view path, const naming_options& naming,
                                   const run_config& mirror)
{
    std::vector<image_page> pages{{0, mirror.image_base + "/img-original/img/" + escape_unfit_bytes(path)}};
    if (!work) return pages;
    const std::vector<std::string> originals = work_originals(*work);
    const std::vector<std::string> sized = naming.size == image_size::original
                                               ? std::vector<std::string>{}
                                               : work_image_urls(*work, size_key(naming.size));
    for (std::size_t page = 0; page < std::max(originals.size(), sized.size()) && (page == 0 || naming.all_pages);
         ++page) {
        std::optional<std::string> address = page < sized.size() ? sized_address(sized[page], mirror) : std::nullopt;
        if (!address && page < originals.size()) address = mirror_address(originals[page], mirror);
        if (!address) continue;
        if (page == 0)
            pages[0].url = std::move(*address);
        else
            pages.push_back({int(page), std::move(*address)});
    }
    return pages;
}

// The job of one image: every name it goes by, built here alone.
image_job make_job(const name_template& form, const name_fields& fields, std::string url, const naming_options& naming,
                   std::shared_ptr<const nlohmann::json> work)
{
    const std::string extension = image_extension(url, naming.keep_extension);
    image_job job{
        image_name(form, fields, naming.all_pages, name_room(extension, naming.metadata), naming.portable_names),
        std::string(fields.id), std::move(url), fields.page, std::move(work)};
    job.file_name = job.name + extension;
    if (job.work) job.metadata_name = job.name + std::string(metadata_extension);
    return job;
}

} // namespace

listing_outcome listing_test(std::string_view information, std::string_view html)
{
    // A marker that is no valid UTF-8 does not compile, and then finds nothing.
    const RE2 marker(RE2::QuoteMeta("{\"message\":\"" + std::string(information) + "\"") + R"(([^\n}]*)\})",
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

listing_page get_downloadpool(std::string_view information, std::string_view html, const run_config& mirror)
{
    listing_page page{listing_test(information, html), {}, artist_name(html)};
    if (page.outcome != listing_outcome::listing) return page;

    const image_pattern image(mirror.origin_image_base);
    const auto images = all_matches<2>(html, image_lead, *image.pattern); // {path, id}
    const auto titles = all_matches<1>(html, title_lead, title_pattern());

    const naming_options& naming = mirror.naming;
    const name_template form = parse_name_template(naming.file_name);
    const work_filter filter(mirror.filters);
    const work_index works(html, needs_work_objects(naming, form, filter));
    const size_t pairs = std::min(images.size(), titles.size());
    page.entries.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        const auto& [path, id] = images[i];
        std::shared_ptr<const nlohmann::json> work = works.find(id);
        if (!kept(filter, work.get(), id, titles[i][0], page)) continue;
        const std::string artist = work ? work_artist(*work) : "", artist_id = work ? work_artist_id(*work) : "";
        const std::string date = work ? work_date(*work) : "", bookmarks = work ? work_bookmarks(*work) : "",
                          type = work ? work_type(*work) : "";
        for (image_page& image : work_pages(work.get(), path, naming, mirror)) {
            const name_fields fields{titles[i][0], id, artist, artist_id, image.page, date, bookmarks, type};
            page.entries.push_back(
                make_job(form, fields, std::move(image.url), naming, naming.metadata ? work : nullptr));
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
