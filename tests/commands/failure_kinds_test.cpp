// What kind of failure ended a search or one of its images, as the front
// ends word it, through the real commands and HTTPS client against the
// loopback mirror; and which failed images no log line shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

using test::fixture_work;

// Scripts one search for "cat" whose first page lists a single work, then breaks one thing at a
// time and compares the outcome and log lines with a table. The fixture answers that listing
// address and gives 404 for other targets, so an image arrives just when a test scripts
// `image_target`. Each row alters `config` or the image's answer, calls `search`, and puts
// `config` back before checking. `search` returns after the workers have ended, so the results are
// final when the checks read them.
const fixture_work work{"83000001", "春"};
const std::string image_target = "/img-original/img/" + test::image_path(work);
// Port 1 on loopback, where no listener is expected: the connection is refused at once, so the
// test need not wait for a timeout.
const std::string dead_server = "https://127.0.0.1:1";

struct search_run {
    // On the heap, so the outcome keeps the address that the command and its workers were given
    // when the search_run itself is moved.
    std::unique_ptr<command_outcome> outcome = std::make_unique<command_outcome>();
    std::vector<std::string> lines; // the command's own and its workers'
};

class FailureKinds : public ::testing::Test {
protected:
    FailureKinds()
    {
        // The body may use `mirror` and `config`, since members are initialised before it runs.
        mirror.on(target(search_address(config, 1, "cat")), {200, test::listing_answer(search_information, {work})});
        mirror.fallback([](const test::recorded_request&) -> test::scripted_answer { return {404, "not found"}; });
    }

    // Cuts by length without comparing, so the address must start with the mirror's base: it has
    // to be built from `config` before a row points it elsewhere.
    std::string target(const std::string& address) const { return address.substr(mirror.base_url().size()); }

    // A search of `keyword`, page 1, to the end of its downloads.
    search_run search(const std::string& keyword)
    {
        // Declared before `workers`, so the outcome and lines outlive the pool if an exception
        // leaves this function.
        search_run run;
        worker_threads workers;
        auto handover = std::make_shared<log_handover>();
        const command_context ctx{{[&] { return keyword; }, [] { return std::string("1"); }, {}, {}},
                                  {[&](const std::string& line) { run.lines.push_back(line); }, handover},
                                  config,
                                  workers,
                                  *run.outcome};
        run_command(program_commands().at(0), ctx);
        // Must come before take_all: a running worker could still hand over lines and change the
        // outcome.
        workers.wait_all();
        for (std::string& line : handover->take_all()) run.lines.push_back(std::move(line));
        return run;
    }

    // The order of these members matters: `config` is made from `mirror`, and the working
    // directory, declared first, goes last.
    test::scoped_workdir workdir;
    test::test_mirror mirror;
    run_config config = mirror.config();
};

TEST_F(FailureKinds, AFailedRunHasTheKindOfItsReason)
{
    struct row {
        const char* what;
        std::function<void(run_config&)> change;
        const char* keyword;
        failure_kind kind;
    };
    // The row that removes pixivimg stands last because nothing puts the folder back. "dog" needs
    // no change: no answer is scripted for it, so the fallback's 404 is its listing.
    const std::vector<row> rows = {
        {"listing server down", [](run_config& c) { c.api_base = dead_server; }, "cat", failure_kind::unreachable},
        {"certificate not trusted", [](run_config& c) { c.ca_file.clear(); }, "cat", failure_kind::tls},
        {"listing answered 404", {}, "dog", failure_kind::no_listing},
        {"no pixivimg", [](run_config&) { std::filesystem::remove("pixivimg"); }, "cat", failure_kind::folder},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const run_config kept = config;
        // A row without a change holds an empty std::function, and calling that would throw.
        if (r.change) r.change(config);
        const search_run run = search(r.keyword);
        config = kept;
        EXPECT_FALSE(run.outcome->failure.empty());
        EXPECT_EQ(run.outcome->failure_class, r.kind);
        // These failures come before any image is started.
        EXPECT_EQ(run.outcome->started, 0);
    }
}

TEST_F(FailureKinds, TheFirstFailedImageIsKeptAndThoseTheLogLacksCounted)
{
    test::scripted_answer dropped(200, std::string(4096, 'x'));
    dropped.drop_mid_body = true;
    test::scripted_answer reset(200);
    reset.reset_before_body = true;
    // An empty `image_base` keeps the mirror's own. `status` is 0 where the failure is not an HTTP
    // status. With one image, `unlogged` is 0 or 1: the 404 row expects 1 - 0 = 1 log line, the
    // others 1 - 1 = 0.
    struct row {
        const char* what;
        test::scripted_answer image;
        std::string image_base;
        failure_kind kind;
        long status;
        long long unlogged;
    };
    const std::vector<row> rows = {
        {"image server down", {200, "image"}, dead_server, failure_kind::unreachable, 0, 1},
        {"dropped mid-body", dropped, {}, failure_kind::dropped, 0, 1},
        {"reset before the body", reset, {}, failure_kind::dropped, 0, 1},
        {"answered 404", {404, "gone"}, {}, failure_kind::status, 404, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the folder the previous row used, so the rows start alike.
        std::filesystem::remove_all("pixivimg/cat");
        mirror.on(image_target, r.image);
        const run_config kept = config;
        if (!r.image_base.empty()) config.image_base = r.image_base;
        const search_run run = search("cat");
        config = kept;
        const command_outcome& outcome = *run.outcome;
        // A failed image is no failed run: `failure` stays empty while `failed` is 1.
        EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
        EXPECT_EQ(outcome.folder, "pixivimg/cat");
        EXPECT_EQ(outcome.failed, 1);
        const std::optional<image_failure> first = outcome.image_failures.first();
        // ASSERT, since the lines below dereference `first`.
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, r.kind);
        EXPECT_EQ(first->status, r.status);
        EXPECT_EQ(first->reason.rfind("image \"春\" at ", 0), 0u) << first->reason;
        EXPECT_EQ(outcome.image_failures.unlogged(), r.unlogged);
        // A line of the log for exactly the failures it counts as shown.
        EXPECT_EQ(run.lines.size(), static_cast<std::size_t>(1 - r.unlogged));
    }
}

} // namespace
} // namespace pixiv
