// The naming options end to end: a search against the loopback mirror with
// every page or the first alone, file-name templates and the images' own
// extensions. What is requested, what each file holds and what the log says.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "commands/commands.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;
using test::fixture_work;
using test::repeated;

// Runs a full search for "t" per table case and compares the folder, file contents, log lines and
// request count with what the case lists. The mirror answers an image request with the request's
// own target, so a file's content tells which work and page it was fetched from. `expect_search`
// gives each case its own working directory and mirror, so cases don't affect one another. The two
// tests differ in their tables and in the helpers that build the naming options.
const std::string image_lead = "/img-original/img/";

struct naming_case {
    const char* what;
    naming_options naming;
    std::vector<fixture_work> works;
    // Each file under pixivimg/t with the work and page whose image it holds.
    std::vector<std::tuple<std::string, fixture_work, int>> files;
    // Both default to empty, which means no edit, so most cases leave them out.
    std::string answer_edit_from = {}, answer_edit_to = {}; // one text of the answer replaced
};

// Runs the search for "t" over one page as the case sets it up.
void expect_search(const naming_case& c)
{
    SCOPED_TRACE(c.what);
    test::scoped_workdir workdir;
    test::test_mirror mirror;
    mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
        if (r.target.rfind(image_lead, 0) == 0) return {200, "image " + r.target};
        return {404, "not found"};
    });
    run_config config = mirror.config();
    config.naming = c.naming;
    std::string answer = test::listing_answer(search_information, c.works);
    // Changes the first match alone. The text must occur in the answer: with no match, find gives
    // npos and replace throws.
    if (!c.answer_edit_from.empty())
        answer.replace(answer.find(c.answer_edit_from), c.answer_edit_from.size(), c.answer_edit_to);
    mirror.on(search_address(config, 1, "t").substr(mirror.base_url().size()), {200, answer});

    std::vector<std::string> lines;
    command_outcome outcome;
    const auto handover = std::make_shared<log_handover>();
    {
        // The inner block ends the pool, whose destructor waits for the workers, before the
        // handover is emptied below. `lines` and `outcome` are declared outside it so that they
        // outlive the workers.
        worker_threads workers;
        // Wraps a fixed text as the callable a field is read through; the inner lambda holds its
        // own copy, so it stays valid after `field` returns.
        const auto field = [](std::string value) { return [value] { return value; }; };
        const command_context ctx{{field("t"), field("1"), field(""), field("")},
                                  {[&](const std::string& line) { lines.push_back(line); }, handover},
                                  config,
                                  workers,
                                  outcome};
        EXPECT_TRUE(run_command(program_commands().at(0), ctx));
    }
    for (std::string& line : handover->take_all()) lines.push_back(std::move(line));

    std::vector<std::string> names, saved_lines;
    for (const auto& [file, work, page] : c.files) {
        names.push_back(file);
        // The log names a file without its extension. Cutting at the last dot keeps earlier ones:
        // "a..jpg" is logged as "a.", and ".jpg" as nothing.
        saved_lines.push_back("正在下载图片：" + file.substr(0, file.rfind('.')));
        std::string image = image_lead + test::image_path(work, page);
        // Applies the answer's edit to the expected target too, but just for the page it names:
        // with "83000007_p1.png" edited, page 1 is expected as .gif and page 0 stays .png.
        if (!c.answer_edit_from.empty() && image.ends_with(c.answer_edit_from))
            image.replace(image.size() - c.answer_edit_from.size(), c.answer_edit_from.size(), c.answer_edit_to);
        // A missing file is skipped here and shows up in the folder comparison below, which lists
        // all the names.
        if (fs::exists("pixivimg/t/" + file)) {
            EXPECT_EQ(test::read_file("pixivimg/t/" + file), "image " + image) << file;
        }
    }
    // Workers may finish in any order, so both sides are compared sorted.
    std::sort(names.begin(), names.end());
    std::sort(lines.begin(), lines.end());
    std::sort(saved_lines.begin(), saved_lines.end());
    EXPECT_EQ(test::list_dir("pixivimg/t"), names);
    EXPECT_EQ(lines, saved_lines);
    // The extra one is the listing: four images make five requests.
    EXPECT_EQ(mirror.requests().size(), 1 + c.files.size()) << "one request an image";
}

naming_options options(bool all_pages, std::string file_name = "{title}", bool keep_extension = false)
{
    return {all_pages, std::move(file_name), keep_extension};
}

TEST(ImageNames, PagesTemplatesAndExtensions)
{
    const fixture_work one{"83000001", "春"}, three{"83000003", "秋", "jpg", 3};
    // As the answer writes it: "a/b\c?" once the JSON is read.
    const fixture_work slashed{"83000004", "夏", "jpg", 1, "a/b\\\\c?"};
    const fixture_work untitled{"83000005", ""};
    // Each character takes 3 bytes, and a file name may have 255. For page 0, 80 characters give
    // 240 + 9 for "_83000006" + 4 for ".jpg" = 253, while 81 would give 256. Page 1 also needs 3
    // for "_p1", so 79 characters remain: 237 + 16 = 253.
    const fixture_work long_title{"83000006", repeated("漢", 100), "jpg", 2};
    const fixture_work png_and_gif{"83000007", "动图", "png", 2};
    // Page 0 gets no suffix and later pages get "_p1", "_p2", unless the template has {page},
    // which then takes the number, 0 included. In a field, slash and backslash become underscores
    // and a question mark is dropped.
    const naming_case cases[] = {
        {"first pages only", options(false), {one, three}, {{"春.jpg", one, 0}, {"秋.jpg", three, 0}}},
        {"every page",
         options(true),
         {one, three},
         {{"春.jpg", one, 0}, {"秋.jpg", three, 0}, {"秋_p1.jpg", three, 1}, {"秋_p2.jpg", three, 2}}},
        {"ID and title",
         options(false, "{id} {title}"),
         {one, three},
         {{"83000001 春.jpg", one, 0}, {"83000003 秋.jpg", three, 0}}},
        {"the page where the template says",
         options(true, "{id}-{page}"),
         {three},
         {{"83000003-0.jpg", three, 0}, {"83000003-1.jpg", three, 1}, {"83000003-2.jpg", three, 2}}},
        {"artist and artist ID through the title rule",
         options(false, "{artist} ({artist_id}) {title}"),
         {slashed},
         {{"a_b_c (7) 夏.jpg", slashed, 0}}},
        {"empty title", options(false, "{title}{id}"), {untitled}, {{"83000005.jpg", untitled, 0}}},
        {"empty title by default", options(true), {untitled}, {{".jpg", untitled, 0}}},
        {"a 300-byte title is cut, the ID and page kept",
         options(true, "{title}_{id}"),
         {long_title},
         {{repeated("漢", 80) + "_83000006.jpg", long_title, 0},
          {repeated("漢", 79) + "_83000006_p1.jpg", long_title, 1}}},
        {"own extensions",
         options(true, "{title}", true),
         {png_and_gif},
         {{"动图.png", png_and_gif, 0}, {"动图_p1.gif", png_and_gif, 1}},
         "83000007_p1.png",
         "83000007_p1.gif"},
    };
    for (const naming_case& c : cases) expect_search(c);
}

// Built on options(false, ...), so these cases save first pages alone.
naming_options portable(std::string file_name = "{title}")
{
    naming_options naming = options(false, std::move(file_name));
    naming.portable_names = true;
    return naming;
}

// Titles that a USB drive or a Windows share would refuse, saved under names
// they take; and the fields a template takes from each work's object.
TEST(ImageNames, PortableNamesAndTheWorksOwnFields)
{
    // Expected: a colon becomes its full-width form, a question mark is dropped, and the device
    // name CON gets an underscore. "a." keeps its dot, as the extension follows it. The 100 colons
    // grow from 1 byte to 3 each, so the cut has to count the replaced text: 80 × 3 + 9 + 4 = 253
    // bytes.
    const fixture_work colon{"83000011", "Re:ゼロ"}, question{"83000012", "なに?"}, device{"83000013", "CON"},
        dot{"83000014", "a."}, signs{"83000015", R"(*<>|\")"}, long_title{"83000016", repeated(":", 100)};
    const std::string made = R"("createDate":"2020-07-10T15:00:00+08:00","totalBookmarks":1234)";
    // The date is the day part of createDate as written. A bookmark count of 0 is a value and
    // prints as "0", whereas fields the object lacks leave nothing, hence "__ugoira_". In `odd`,
    // "soon" is no date and "many" no number, so both come out empty and two spaces meet in the
    // name.
    const fixture_work illust{"83000021", "i", "jpg", 1, {}, "illust", made},
        manga{"83000022", "m", "jpg", 1, {}, "manga", R"("createDate":"2021-01-02","totalBookmarks":0)"},
        ugoira{"83000023", "u", "jpg", 1, {}, "ugoira"},
        odd{"83000024", "o", "jpg", 1, {}, "a:b", R"("createDate":"soon","totalBookmarks":"many")"};
    const naming_case cases[] = {
        {"portable names",
         portable(),
         {colon, question, device, dot, signs},
         {{"Re：ゼロ.jpg", colon, 0},
          {"なに.jpg", question, 0},
          {"CON_.jpg", device, 0},
          {"a..jpg", dot, 0},
          {"＊＜＞｜_＂.jpg", signs, 0}}},
        {"portable long title keeps the ID",
         portable("{title}_{id}"),
         {long_title},
         {{repeated("：", 80) + "_83000016.jpg", long_title, 0}}},
        {"date, bookmarks and type",
         options(false, "{date}_{bookmarks}_{type}_{id}"),
         {illust, manga, ugoira},
         {{"2020-07-10_1234_illust_83000021.jpg", illust, 0},
          {"2021-01-02_0_manga_83000022.jpg", manga, 0},
          {"__ugoira_83000023.jpg", ugoira, 0}}},
        {"fields the object gives no value of, portable",
         portable("{type} {date}{bookmarks} {id}"),
         {odd},
         {{"a：b  83000024.jpg", odd, 0}}},
    };
    for (const naming_case& c : cases) expect_search(c);
}

} // namespace
} // namespace pixiv
