#pragma once
// Which works of a listing are kept: the filters of filter_options, judged
// from each work's object as the listing answer has it. A work whose object
// lacks the field a filter needs (or holds something else there: a text
// where a number stands) is kept by that filter, and the verdict names the
// filter, so that no work is lost on a guess.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "config/run_config.h"

namespace pixiv {

struct filter_verdict {
    bool kept = true;
    std::string reason{}; // why it was left out; empty when kept
    // The filters that had no field to judge the work by, each with what it
    // missed ("ratings: no xRestrict or sanityLevel").
    std::vector<std::string> unjudged{};
    // Left out for a creation date before date_after: in a listing of newest
    // first, every later work is older still.
    bool before_date_after = false;
};

class work_filter {
public:
    explicit work_filter(const filter_options& options);

    // Whether any filter is set apart from its default, which keeps all.
    bool any() const { return any_; }
    filter_verdict judge(const nlohmann::json& work) const;

private:
    filter_options options_;
    std::vector<std::string> skip_tags_, need_tags_; // folded (folded_tag)
    bool any_ = false;
};

// A tag as it is compared: NFKC with case folding, so "ｆａｔｅ" is "fate".
std::string folded_tag(const std::string& tag);

// A work's rating ("all-ages", "r-18", "r-18g") from xRestrict, else from
// sanityLevel; empty when it has neither as a whole number.
std::string work_rating(const nlohmann::json& work);

} // namespace pixiv
