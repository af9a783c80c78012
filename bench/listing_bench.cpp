// Throughput of the listing reader on a typical page and on a very large
// answer. `--write-inputs=DIR` also writes both answers to DIR, so that the
// Python reference measures the very same bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "listing_answers.h"
#include "config/endpoints.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"

namespace pixiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view info = search_information;

const std::string& page_answer()
{
    // Built on the first call and kept, so the timed runs and write_inputs share the same bytes.
    static const std::string answer = listing_answer(info, 30);
    return answer;
}

const std::string& large_answer()
{
    // Here 30 is only the minimum: whole works are appended until the body reaches 10,000,000
    // bytes, so the answer ends slightly above that.
    static const std::string answer = listing_answer(info, 30, 10'000'000);
    return answer;
}

const std::string& answer_of(const benchmark::State& state)
{
    return state.range(0) == 0 ? page_answer() : large_answer();
}

void label(benchmark::State& state)
{
    state.SetLabel(state.range(0) == 0 ? "page" : "large");
    // Must run after the timing loop, since iterations() is still 0 before it; the total is passes
    // times answer size, from which the library derives bytes per second.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(answer_of(state).size()));
}

void BM_DownloadPool(benchmark::State& state)
{
    const std::string& html = answer_of(state);
    const run_config mirror = program_mirror();
    size_t entries = 0;
    for (auto _ : state) {
        downloadpool pool = get_downloadpool(info, html, mirror).entries;
        entries = pool.size();
        benchmark::DoNotOptimize(pool);
    }
    state.counters["entries"] = double(entries);
    label(state);
}

void BM_ListingTest(benchmark::State& state)
{
    const std::string& html = answer_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(listing_test(info, html));
    label(state);
}

// Arg(0) selects the page, Arg(1) the large answer.
BENCHMARK(BM_DownloadPool)->Arg(0)->Arg(1);
BENCHMARK(BM_ListingTest)->Arg(0)->Arg(1);

// The options that already parse the answer as JSON: what every filter adds
// is measured against them, not against the patterns alone.
run_config json_options_mirror()
{
    run_config mirror = program_mirror();
    mirror.naming.metadata = true;
    mirror.naming.keep_extension = true;
    return mirror;
}

// Every filter on, each set so that it keeps every work of the answers
// (rated all-ages, no AI tag, bookmarked, made in July 2020, illustrations):
// both sides then make the same jobs, and the difference is the judging.
// bench/filter_table.py checks that they did.
run_config every_filter_mirror()
{
    run_config mirror = json_options_mirror();
    filter_options& f = mirror.filters;
    f.ratings = {"all-ages", "r-18"};
    f.ai = ai_choice::skip;
    f.skip_tags = {"ＡＩ生成", "R-18G", "NovelAI"};
    f.need_tags.clear();
    for (const auto& tag : tag_names) f.need_tags.emplace_back(tag[1]);
    f.min_bookmarks = 1;
    f.date_after = "2020-01-01";
    f.date_before = "2030-12-31";
    f.types = {"illust", "manga"};
    return mirror;
}

void pool_with(benchmark::State& state, const run_config& mirror)
{
    const std::string& html = answer_of(state);
    size_t entries = 0, left_out = 0;
    for (auto _ : state) {
        listing_page page = get_downloadpool(info, html, mirror);
        entries = page.entries.size();
        left_out = page.left_out.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["entries"] = double(entries);
    state.counters["left_out"] = double(left_out);
    label(state);
}

void BM_DownloadPoolJsonOptions(benchmark::State& state)
{
    pool_with(state, json_options_mirror());
}

void BM_DownloadPoolEveryFilter(benchmark::State& state)
{
    pool_with(state, every_filter_mirror());
}

BENCHMARK(BM_DownloadPoolJsonOptions)->Arg(0)->Arg(1);
BENCHMARK(BM_DownloadPoolEveryFilter)->Arg(0)->Arg(1);

void write_inputs(const fs::path& dir)
{
    fs::create_directories(dir);
    // Binary mode keeps line endings untranslated; each temporary stream is flushed and closed at
    // the end of its statement.
    std::ofstream(dir / "page.txt", std::ios::binary) << page_answer();
    std::ofstream(dir / "large.txt", std::ios::binary) << large_answer();
    std::ofstream(dir / "information.txt", std::ios::binary) << info;
}

} // namespace
} // namespace pixiv::bench

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv, so the loop below meets only what is left.
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--write-inputs=")) {
            pixiv::bench::write_inputs(std::string(arg.substr(std::string_view("--write-inputs=").size())));
        } else {
            std::cerr << "unknown argument: " << arg << '\n';
            return 2;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
