#include "mirror/listing/work_filter.h"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "mirror/listing/listing_json.h"

namespace pixiv {
namespace {

using nlohmann::json;

// The tags that mark a work as made by an AI where its object has no
// aiType: the ones pixiv's own and its users' tagging use, compared folded.
constexpr std::array<std::string_view, 12> ai_tags = {
    "AI生成", "AIイラスト", "AI-generated", "AIgenerated", "AI generated",    "AIart",
    "AI art", "AI绘画",     "AI絵",         "NovelAI",     "StableDiffusion", "midjourney",
};

// pixiv's own flag of a work made by an AI, in both of the names listings use.
constexpr int ai_generated = 2;

// The ratings by xRestrict, in its order.
constexpr std::array<std::string_view, 3> ratings_by_restriction = {"all-ages", "r-18", "r-18g"};

// sanityLevel, where a listing gives no xRestrict: pixiv grades works for all
// ages up to 5 (the mirror's searches stop at 4 by default), R-18 works 6
// and 7, and R-18G ones from 8.
std::string rating_by_sanity(long long level)
{
    if (level <= 5) return "all-ages";
    return level <= 7 ? "r-18" : "r-18g";
}

bool has(const std::vector<std::string>& list, std::string_view item)
{
    return std::ranges::find(list, item) != list.end();
}

template <typename Every>
bool keeps_every(const std::vector<std::string>& list, const Every& every)
{
    return std::ranges::all_of(every, [&](const auto& item) { return has(list, item); });
}

constexpr std::array<std::string_view, 3> every_type = {"illust", "manga", "ugoira"};

// A creation date's day, as "2024-01-31"; nothing when it begins otherwise.
std::optional<std::string> creation_day(const json& work)
{
    static const RE2 day(R"(([0-9]{4}-[0-9]{2}-[0-9]{2}).*)", RE2::Quiet);
    const std::optional<std::string> date = work_text(work, "createDate");
    std::string found;
    if (!date || !RE2::FullMatch(*date, day, &found)) return std::nullopt;
    return found;
}

std::vector<std::string> folded_all(const std::vector<std::string>& tags)
{
    std::vector<std::string> folded;
    for (const std::string& tag : tags) folded.push_back(folded_tag(tag));
    return folded;
}

// A work's tags as it writes them, and each folded: folded once per work,
// since the AI tags, skip_tags and need_tags all compare them, and folding
// is most of what judging a work costs.
struct work_tag_list {
    std::vector<std::string> as_written, folded;
};

std::optional<work_tag_list> folded_work_tags(const json& work)
{
    std::optional<std::vector<std::string>> tags = work_tags(work);
    if (!tags) return std::nullopt;
    std::vector<std::string> folded = folded_all(*tags);
    return work_tag_list{std::move(*tags), std::move(folded)};
}

// The first of the work's tags whose folded form is in `wanted` (folded), as
// the work writes it; empty when none is.
std::string first_tag_in(const work_tag_list& tags, const std::vector<std::string>& wanted)
{
    for (std::size_t i = 0; i < tags.folded.size(); ++i)
        if (has(wanted, tags.folded[i])) return tags.as_written[i];
    return {};
}

// Each filter, in the order they judge: the first that leaves the work out
// gives the reason. The dates come first, so that a work before date_after
// is always seen as such.
struct judging {
    const filter_options& options;
    const json& work;
    filter_verdict& verdict;

    void leave_out(std::string why)
    {
        if (!verdict.kept) return;
        verdict.kept = false;
        verdict.reason = std::move(why);
    }
    void unjudged(std::string what) { verdict.unjudged.push_back(std::move(what)); }

    void dates()
    {
        if (options.date_after.empty() && options.date_before.empty()) return;
        const std::optional<std::string> day = creation_day(work);
        if (!day) return unjudged("date_after, date_before: no createDate that begins with a date");
        if (!options.date_after.empty() && *day < options.date_after) {
            leave_out("created " + *day + ", before date_after " + options.date_after);
            verdict.before_date_after = true;
        } else if (!options.date_before.empty() && *day > options.date_before) {
            leave_out("created " + *day + ", after date_before " + options.date_before);
        }
    }

    void ratings()
    {
        if (keeps_every(options.ratings, ratings_by_restriction)) return;
        const std::string rating = work_rating(work);
        if (rating.empty()) return unjudged("ratings: no xRestrict of 0, 1 or 2 and no sanityLevel");
        if (!has(options.ratings, rating)) leave_out("rated " + rating + ", not in ratings");
    }

    void ai(const std::optional<work_tag_list>& tags)
    {
        if (options.ai == ai_choice::keep) return;
        std::optional<bool> flagged;
        for (const char* key : {"aiType", "illustAIType"})
            if (const std::optional<long long> type = work_whole_number(work, key))
                flagged = flagged.value_or(false) || *type == ai_generated;
        static const std::vector<std::string> folded_ai = [] {
            std::vector<std::string> folded;
            for (std::string_view tag : ai_tags) folded.push_back(folded_tag(std::string(tag)));
            return folded;
        }();
        const std::string ai_tag = tags ? first_tag_in(*tags, folded_ai) : "";
        const bool made_by_ai = flagged.value_or(false) || !ai_tag.empty();
        if (options.ai == ai_choice::skip) {
            if (made_by_ai)
                leave_out(ai_tag.empty() ? "AI-generated by its aiType, ai is skip"
                                         : "AI-generated by its tag \"" + ai_tag + "\", ai is skip");
            else if (!flagged && !tags)
                unjudged("ai: no aiType, illustAIType or tags");
            return;
        }
        // Only a flag says that a work is not made by an AI: a missing tag does not.
        if (made_by_ai) return;
        if (flagged)
            leave_out("not AI-generated by its aiType, ai is only");
        else
            unjudged("ai: no aiType or illustAIType, and no AI tag");
    }

    void types()
    {
        if (keeps_every(options.types, every_type)) return;
        const std::optional<std::string> type = work_text(work, "type");
        if (!type) return unjudged("types: no type");
        if (!has(options.types, *type)) leave_out("of type " + *type + ", not in types");
    }

    void tag_lists(const std::optional<work_tag_list>& tags, const std::vector<std::string>& skip,
                   const std::vector<std::string>& need)
    {
        if (skip.empty() && need.empty()) return;
        if (!tags) return unjudged("skip_tags, need_tags: no list of tags");
        if (const std::string tag = first_tag_in(*tags, skip); !skip.empty() && !tag.empty())
            leave_out("tagged \"" + tag + "\", in skip_tags");
        if (!need.empty() && first_tag_in(*tags, need).empty()) leave_out("no tag of need_tags");
    }

    void bookmarks()
    {
        if (options.min_bookmarks <= 0) return;
        const std::optional<long long> count = work_whole_number(work, "totalBookmarks");
        if (!count) return unjudged("min_bookmarks: no totalBookmarks that is a whole number");
        if (*count < options.min_bookmarks)
            leave_out(std::to_string(*count) + " bookmarks, fewer than min_bookmarks " +
                      std::to_string(options.min_bookmarks));
    }
};

} // namespace

std::string folded_tag(const std::string& tag)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) return tag;
    // Bytes that are no UTF-8 become U+FFFD, alike on both sides.
    const icu::UnicodeString folded = fold->normalize(icu::UnicodeString::fromUTF8(tag), status);
    if (U_FAILURE(status)) return tag;
    std::string text;
    folded.toUTF8String(text);
    return text;
}

std::string work_rating(const json& work)
{
    if (const std::optional<long long> restriction = work_whole_number(work, "xRestrict");
        restriction && *restriction >= 0 && *restriction < static_cast<long long>(ratings_by_restriction.size()))
        return std::string(ratings_by_restriction[static_cast<std::size_t>(*restriction)]);
    if (const std::optional<long long> level = work_whole_number(work, "sanityLevel")) return rating_by_sanity(*level);
    return {};
}

work_filter::work_filter(const filter_options& options)
    : options_(options), skip_tags_(folded_all(options.skip_tags)), need_tags_(folded_all(options.need_tags))
{
    any_ = !keeps_every(options.ratings, ratings_by_restriction) || options.ai != ai_choice::keep ||
           !options.skip_tags.empty() || !options.need_tags.empty() || options.min_bookmarks > 0 ||
           !options.date_after.empty() || !options.date_before.empty() || !keeps_every(options.types, every_type);
}

filter_verdict work_filter::judge(const json& work) const
{
    filter_verdict verdict;
    judging judge{options_, work, verdict};
    // Only the AI and tag filters read the tags.
    const bool reads_tags = options_.ai != ai_choice::keep || !skip_tags_.empty() || !need_tags_.empty();
    const std::optional<work_tag_list> tags = reads_tags ? folded_work_tags(work) : std::nullopt;
    judge.dates();
    judge.ratings();
    judge.ai(tags);
    judge.types();
    judge.tag_lists(tags, skip_tags_, need_tags_);
    judge.bookmarks();
    return verdict;
}

} // namespace pixiv
