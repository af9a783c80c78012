// The real window after a search, for the README's pictures: the program's
// own window and commands, talking to the loopback test mirror, with the
// fields typed and the search button pressed. It closes itself after a while.
// usage: search_demo [SECONDS [clean | dropped | stopped]]: every image
// saved; one image's connection dropped part-way; the listing server down.
#include <QApplication>
#include <QLocale>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/main_window.h"
#include "app/program.h"
#include "app/translation.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

int main(int argc, char** argv)
{
    using namespace pixiv;
    QApplication app(argc, argv);
    use_language(QLocale::system());
    test::scoped_workdir workdir;
    test::test_mirror mirror;
    worker_threads workers;

    const std::string tag = "女子5000users入り";
    const auto target = [&](long long page) {
        return search_address(mirror.config(), page, tag).substr(mirror.base_url().size());
    };
    mirror.on(target(1),
              {200, test::listing_answer(search_information,
                                         {{"83000001", "夏の海"}, {"83000002", "星空"}, {"83000003", "桜"}})});
    mirror.on(target(2),
              {200, test::listing_answer(search_information, {{"83000004", "雨の日"}, {"83000005", "夕焼け"}})});
    mirror.on(target(3), {200, test::empty_answer(search_information)});
    mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
        return {200, "image " + r.target};
    });

    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string kind = argc > 2 ? argv[2] : "clean";
    run_config config = mirror.config();
    if (kind == "dropped") {
        test::scripted_answer dropped(200, std::string(4096, 'x'));
        dropped.drop_mid_body = true;
        mirror.on("/img-original/img/" + test::image_path({"83000002", "星空"}), dropped);
    } else if (kind == "stopped") {
        config.api_base = "https://127.0.0.1:1"; // where nothing listens
    }
    return run_program(app, config, workers, program_commands(), [&](main_window& w) {
        QTimer::singleShot(300, &w, [&w, tag] {
            w.tag_field()->insert(QString::fromStdString(tag));
            w.page_field()->insert(QStringLiteral("3"));
            w.button("pixiv_search")->click();
        });
        QTimer::singleShot(seconds * 1000, &w, [&w] { w.close(); });
    });
}
