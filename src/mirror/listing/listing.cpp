#include "mirror/listing/listing.h"

#include <re2/re2.h>

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "mirror/files/download_folder.h"
#include "mirror/endpoints.h"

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

// How the reader stays fast without giving up RE2's meaning.
//
// Every pattern here opens with a fixed run of text (its lead), so a match can
// only start where the lead stands. Looking for the lead (lead_finder) and
// running the pattern anchored there finds exactly the match a leftmost scan
// would find: the first lead where the anchored pattern matches is where the
// leftmost match starts, and leftmost-first picks the same match from there.
// A scan from the start of the text runs RE2's automaton over every byte;
// this runs it only over the matches and the few places that look like one.
//
// RE2 is asked for the whole match only: that is its automaton alone, while
// the capture groups cost it a second, backtracking pass several times as
// long. Within a match these patterns leave no choice of where a group lies,
// so the groups are read off the match text (see image_groups, title_group).
//
// An anchored try that fails after a lazy ".*?" may have read up to the end
// of the line. Later leads before that point cannot match either, but trying
// each of them would read the same stretch again and again, so after such a
// failure one ordinary unanchored search takes over up to the next match: it
// passes that stretch once, as the plain scan would.

std::string image_lead()
{
    return "\"original\":\"" + std::string(origin_image_base) + "/img-original/img/";
}

const RE2& image_pattern()
{
    static const RE2 pattern(RE2::QuoteMeta(image_lead()) +
                                 R"re((.{4}/.{2}/.{2}/.{2}/.{2}/.{2}/([0-9]*)_p0.*?g)")re",
                             pattern_options());
    return pattern;
}

// The image pattern up to its lazy tail: a failure here was a cheap one.
const RE2& image_head()
{
    static const RE2 pattern(RE2::QuoteMeta(image_lead()) +
                                 R"re(.{4}/.{2}/.{2}/.{2}/.{2}/.{2}/[0-9]*_p0)re",
                             pattern_options());
    return pattern;
}

constexpr std::string_view title_lead = "\"artistId\":";
constexpr std::string_view title_key = ",\"title\":\"";
constexpr std::string_view type_key = "\",\"type\"";

const RE2& title_pattern()
{
    static const RE2 pattern(R"re("artistId":.*?,"title":"(.*?)","type")re", pattern_options());
    return pattern;
}

// What follows the marker's fixed text.
const RE2& marker_tail()
{
    static const RE2 pattern(R"(([^\n}]*)\})", pattern_options());
    return pattern;
}

size_t find_in(std::string_view text, std::string_view what, size_t from)
{
    if (from > text.size()) return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
    return at ? size_t(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

size_t find_byte(std::string_view text, char c, size_t from, size_t to)
{
    const void* at = ::memchr(text.data() + from, c, to - from);
    return at ? size_t(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

// Finds one fixed text. memmem is good, but the leads are searched through
// the whole answer and that search is most of the reader's time: comparing two
// of the lead's rarer bytes at sixteen places at once leaves few places to
// compare in full.
class lead_finder {
public:
    explicit lead_finder(std::string lead) : lead_(std::move(lead))
    {
        // Rarity in a JSON listing: upper case and uncommon punctuation rarely
        // occur, quotes, separators, digits, CJK bytes and URL characters do.
        auto rarity = [](unsigned char c) {
            auto among = [c](std::string_view set) { return set.find(char(c)) != std::string_view::npos; };
            if (c >= 0x80 || among("\",:/._{}[] ")) return 3;
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return among("jqvwxzk") ? 1 : 2;
            return 0;
        };
        for (size_t i = 1; i < lead_.size(); ++i) {
            const int r = rarity(lead_[i]);
            if (r <= rarity(lead_[first_])) {
                second_ = first_;
                first_ = i;
            } else if (r <= rarity(lead_[second_]) || second_ == first_) {
                second_ = i;
            }
        }
    }

    const std::string& lead() const { return lead_; }

    size_t find(std::string_view text, size_t from) const
    {
        size_t at = from;
#if defined(__SSE2__)
        if (first_ != second_) {
            const __m128i a = _mm_set1_epi8(lead_[first_]), b = _mm_set1_epi8(lead_[second_]);
            const size_t reach = std::max(first_, second_) + 16;
            for (; at <= text.size() && text.size() - at >= reach; at += 16) {
                const auto* block = text.data() + at;
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + first_));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + second_));
                unsigned both = unsigned(
                    _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b))));
                for (; both != 0; both &= both - 1) {
                    const size_t candidate = at + size_t(__builtin_ctz(both));
                    if (text.size() - candidate >= lead_.size() &&
                        ::memcmp(text.data() + candidate, lead_.data(), lead_.size()) == 0)
                        return candidate;
                }
            }
        }
#endif
        return find_in(text, lead_, at);
    }

private:
    std::string lead_;
    size_t first_ = 0, second_ = 0; // the two rarest bytes' places
};

const lead_finder& image_finder()
{
    static const lead_finder finder(image_lead());
    return finder;
}

const lead_finder& title_finder()
{
    static const lead_finder finder{std::string(title_lead)};
    return finder;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the character that `lead` starts, as RE2's "." takes it.
size_t char_bytes(char lead)
{
    const auto c = static_cast<unsigned char>(lead);
    return c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
}

// Every match of `pattern` in `text`, left to right, each search starting
// where the previous match ended: what FindAndConsume yields. `may_start` is
// a cheap test that only ever rules out leads where the pattern cannot match;
// `head`, when given, is a prefix of the pattern that ends before any lazy part.
template <typename May_start, typename Found>
void each_match(std::string_view text, const lead_finder& lead, const RE2& pattern, const RE2* head,
                May_start may_start, Found found)
{
    const re2::StringPiece all = piece(text);
    re2::StringPiece match;
    size_t from = 0;
    while (true) {
        const size_t at = lead.find(text, from);
        if (at == std::string_view::npos) return;
        if (!may_start(at)) {
            from = at + 1;
            continue;
        }
        if (!pattern.Match(all, at, all.size(), RE2::ANCHOR_START, &match, 1)) {
            if (head && !head->Match(all, at, all.size(), RE2::ANCHOR_START, nullptr, 0)) {
                from = at + 1;
                continue;
            }
            if (!pattern.Match(all, at + 1, all.size(), RE2::UNANCHORED, &match, 1)) return;
        }
        const size_t start = size_t(match.data() - text.data());
        found(start, start + match.size());
        from = start + match.size();
    }
}

struct image_field {
    std::string_view path;
    std::string_view id;
};

// Whether the image pattern can match at a lead. The date part after the lead
// is 14 characters and 6 slashes, 20 to 62 bytes; then come digits and "_p0".
// So "_p0" starts within those bounds, or right after digits that reach past
// the longest date part. Later pages' "_p1", "_p2" fail here without RE2.
bool image_may_start(std::string_view text, size_t at)
{
    const size_t shortest = at + image_finder().lead().size() + 20, longest = shortest + 42;
    if (shortest >= text.size()) return false;
    if (text.substr(shortest, longest + 3 - shortest).find("_p0") != std::string_view::npos) return true;
    if (longest >= text.size()) return false;
    size_t digits = longest;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    return text.substr(digits, 3) == "_p0";
}

// The groups of an image match [start, end). The path runs from the lead to
// the "g" before the closing quote. The date part has a fixed count of
// characters and slashes and digits cannot hold the "_" that follows them, so
// the ID is the digit run after the sixth slash.
std::optional<image_field> image_groups(std::string_view text, size_t start, size_t end)
{
    size_t at = start + image_finder().lead().size();
    const std::string_view path = text.substr(at, end - 1 - at);
    for (int chars : {4, 2, 2, 2, 2, 2}) {
        while (chars-- > 0 && at < end) at += char_bytes(text[at]);
        if (at >= end || text[at] != '/') return std::nullopt;
        ++at;
    }
    size_t id_end = at;
    while (id_end < end && is_digit(text[id_end])) ++id_end;
    if (text.substr(id_end, 3) != "_p0" || text[end - 2] != 'g') return std::nullopt;
    return image_field{path, text.substr(at, id_end - at)};
}

// The title of a title match [start, end). The lazy ".*?" before the title key
// stops at the first key after the lead: any later key that could end a match
// leaves all the text up to it for the first one to match too. The title runs
// from there to the "\",\"type\"" that ends the match.
std::optional<std::string_view> title_group(std::string_view text, size_t start, size_t end)
{
    const size_t key = find_in(text.substr(0, end), title_key, start + title_lead.size());
    if (key == std::string_view::npos) return std::nullopt;
    const size_t title = key + title_key.size();
    if (title + type_key.size() > end || text.substr(end - type_key.size(), type_key.size()) != type_key)
        return std::nullopt;
    return text.substr(title, end - type_key.size() - title);
}

// The groups as RE2 itself finds them, should the text ever disagree with the
// reading above.
template <int groups>
void groups_by_re2(const RE2& pattern, std::string_view text, size_t start, size_t end,
                   re2::StringPiece (&sub)[1 + groups])
{
    if (!pattern.Match(piece(text), start, end, RE2::ANCHOR_BOTH, sub, 1 + groups))
        throw std::logic_error("listing reader: a match did not match again");
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

std::vector<image_field> find_images(std::string_view html)
{
    std::vector<image_field> found;
    each_match(
        html, image_finder(), image_pattern(), &image_head(),
        [&](size_t at) { return image_may_start(html, at); },
        [&](size_t start, size_t end) {
            if (const std::optional<image_field> field = image_groups(html, start, end)) {
                found.push_back(*field);
            } else {
                re2::StringPiece sub[3];
                groups_by_re2<2>(image_pattern(), html, start, end, sub);
                found.push_back({view(sub[1]), view(sub[2])});
            }
        });
    return found;
}

std::vector<std::string_view> find_titles(std::string_view html)
{
    std::vector<std::string_view> found;
    each_match(
        html, title_finder(), title_pattern(), nullptr, [](size_t) { return true; },
        [&](size_t start, size_t end) {
            if (const std::optional<std::string_view> title = title_group(html, start, end)) {
                found.push_back(*title);
            } else {
                re2::StringPiece sub[2];
                groups_by_re2<1>(title_pattern(), html, start, end, sub);
                found.push_back(view(sub[1]));
            }
        });
    return found;
}

// The marker pattern as RE2 reads it, for the rare cases below.
listing_outcome plain_listing_test(std::string_view information, std::string_view html)
{
    const RE2 marker(RE2::QuoteMeta("{\"message\":\"" + std::string(information) + "\"") +
                         R"(([^\n}]*)\})",
                     pattern_options());
    re2::StringPiece run;
    if (!RE2::PartialMatch(piece(html), marker, &run)) return listing_outcome::no_marker;
    return run.empty() ? listing_outcome::empty_page : listing_outcome::listing;
}

// Whether `text` is well-formed UTF-8 without surrogates. RE2 reads such text
// as exactly these bytes inside a pattern (it refuses a pattern with broken
// UTF-8 and may re-encode odd sequences), and takes each of its characters
// for one "." or negated class in the text (what it does with broken
// sequences is its own business, so those go to RE2).
bool plain_utf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = s + text.size();
    auto continuation = [](unsigned char c) { return (c & 0xc0) == 0x80; };
    while (s < end) {
        const unsigned char c = *s;
        if (c < 0x80) {
            // Listing answers are mostly ASCII; take it eight bytes at a time.
            ++s;
            std::uint64_t eight;
            while (end - s >= 8 && (::memcpy(&eight, s, 8), (eight & 0x8080808080808080ull) == 0)) s += 8;
        } else if (c < 0xc2) {
            return false;
        } else if (c < 0xe0) {
            if (end - s < 2 || !continuation(s[1])) return false;
            s += 2;
        } else if (c < 0xf0) {
            if (end - s < 3 || !continuation(s[1]) || !continuation(s[2])) return false;
            if ((c == 0xe0 && s[1] < 0xa0) || (c == 0xed && s[1] > 0x9f)) return false;
            s += 3;
        } else if (c < 0xf5) {
            if (end - s < 4 || !continuation(s[1]) || !continuation(s[2]) || !continuation(s[3]))
                return false;
            if ((c == 0xf0 && s[1] < 0x90) || (c == 0xf4 && s[1] > 0x8f)) return false;
            s += 4;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

listing_outcome listing_test(std::string_view information, std::string_view html)
{
    // An information text RE2 would refuse or re-encode, or one so long that
    // the compiled pattern could outgrow the memory limit, takes RE2's own path.
    if (information.size() > 4096 || !plain_utf8(information))
        return plain_listing_test(information, html);

    const std::string lead = "{\"message\":\"" + std::string(information) + "\"";
    size_t from = 0;
    size_t close = std::string_view::npos; // the first "}" after the last run looked at
    while (true) {
        const size_t at = find_in(html, lead, from);
        if (at == std::string_view::npos) return listing_outcome::no_marker;
        // The run can hold neither "}" nor a line feed, and no byte of a
        // multi-byte character is either: the first of the two ends the run.
        const size_t run = at + lead.size();
        if (close == std::string_view::npos || close < run) {
            close = find_byte(html, '}', run, html.size());
            if (close == std::string_view::npos) return listing_outcome::no_marker;
        }
        if (const size_t feed = find_byte(html, '\n', run, close); feed != std::string_view::npos) {
            // Every lead that ends before this line feed runs into it too.
            from = feed + 1 - lead.size();
            continue;
        }
        // Well-formed text without "}" and line feeds is a run for sure; RE2
        // judges any other.
        if (plain_utf8(html.substr(run, close - run)) ||
            marker_tail().Match(piece(html), run, close + 1, RE2::ANCHOR_START, nullptr, 0))
            return close == run ? listing_outcome::empty_page : listing_outcome::listing;
        // A byte RE2 takes for no character: hand the rest to the plain pattern.
        return plain_listing_test(information, html.substr(at + 1));
    }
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

downloadpool get_downloadpool(const std::string& tag, std::string_view information,
                              std::string_view html, const log_port& log,
                              const mirror_config& mirror)
{
    switch (listing_test(information, html)) {
    case listing_outcome::no_marker:
        throw listing_error("answer is no listing: marker for \"" + std::string(information) +
                            "\" not found");
    case listing_outcome::empty_page:
        log.append("所选页数超出实际范围！");
        return {};
    case listing_outcome::listing:
        break;
    }

    const std::vector<image_field> images = find_images(html);
    const std::vector<std::string_view> titles = find_titles(html);
    ensure_query_folder(tag);

    const std::string url_base = mirror.image_base + "/img-original/img/";
    downloadpool pool;
    const size_t pairs = std::min(images.size(), titles.size());
    pool.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        std::string url;
        url.reserve(url_base.size() + images[i].path.size());
        url.append(url_base).append(images[i].path);
        pool.push_back({title_rule(titles[i]), std::string(images[i].id), std::move(url)});
    }
    return pool;
}

} // namespace pixiv
