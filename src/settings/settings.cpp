#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "settings/setting_rows.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* application_folder = "pixiv-downloader";
constexpr const char* file_name = "config.toml";
// A settings file is a dozen lines; anything far larger is no settings file.
constexpr std::size_t most_file_bytes = 1 << 20;
// The keys are one level deep. The TOML library follows a dotted key or a
// table header part by part, a call deeper for each, so tens of thousands of
// parts end the program for want of stack.
constexpr std::size_t most_key_parts = 32;

// A value as a message shows it: a whole number bare, anything else as text.
std::string shown_value(const setting_row& row, const std::string& value)
{
    static const RE2 bare("-?[0-9]+|true|false");
    if (row.value.kind == setting_kind::text_list) return toml_list_text(value);
    if (row.value.kind != setting_kind::text && RE2::FullMatch(value, bare)) return value;
    return toml_text(value);
}

// Applies one value, or gives why it is unfit: "KEY is VALUE: reason".
std::string apply(const setting_row& row, const std::string& value, const fs::path& folder, run_config& mirror)
{
    const std::string why = row.value.apply(mirror, value, folder);
    if (why.empty()) return {};
    return std::string(row.key) + " is " + shown_value(row, value) + ": " + why;
}

// The value of a file's key as text, or why its TOML type is not the key's.
std::string value_text(const setting_row& row, const toml::node& node, std::string& why)
{
    switch (row.value.kind) {
    case setting_kind::text:
        if (const auto* value = node.as_string()) return value->get();
        why = std::string(row.key) + " must be a text in double quotes";
        break;
    case setting_kind::whole_number:
        if (const auto* value = node.as_integer()) return std::to_string(value->get());
        why = std::string(row.key) + " must be a whole number";
        break;
    case setting_kind::flag:
        if (const auto* value = node.as_boolean()) return value->get() ? "true" : "false";
        why = std::string(row.key) + " must be true or false";
        break;
    case setting_kind::text_list:
        if (const auto* list = node.as_array(); list && (list->empty() || list->is_homogeneous<std::string>())) {
            std::string items;
            bool one_line_each = true; // an item of two lines would read as two
            for (std::size_t i = 0; i < list->size(); ++i) {
                const std::string& item = list->get_as<std::string>(i)->get();
                one_line_each = one_line_each && !item.empty() && item.find(list_separator) == std::string::npos;
                items += (i > 0 ? std::string(1, list_separator) : "") + item;
            }
            if (one_line_each) return items;
        }
        // An empty text alone would read as no list at all.
        if (const auto* list = node.as_array(); list && list->is_homogeneous<std::string>()) {
            why = std::string(row.key) + " must not hold an empty text or one of two lines";
            break;
        }
        why = std::string(row.key) + " must be a list of texts in double quotes, each of one line, as [\"a\", \"b\"]";
        break;
    }
    return {};
}

std::size_t row_index(const setting_row& row)
{
    return std::size_t(&row - setting_rows().data());
}

// What a file that is no regular file is, for the refusal.
const char* file_kind(mode_t mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "no regular file";
}

struct file_descriptor {
    explicit file_descriptor(int fd_) : fd(fd_) {}
    ~file_descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int fd;
};

// Only a regular file is read. It is opened without waiting, since opening a
// FIFO waits for a writer and a terminal may wait for a carrier, and only
// then looked at, so that what is read is what was looked at.
std::string read_settings_text(const fs::path& file)
{
    const auto refused = [&file](const std::string& why) { return settings_refused(file.string() + ": " + why); };
    const file_descriptor in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.fd < 0) throw refused(std::string("cannot be read: ") + std::strerror(errno));
    struct stat status {};
    if (::fstat(in.fd, &status) != 0) throw refused(std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw refused(std::string("is ") + file_kind(status.st_mode) + ", not a regular file");
    std::string text(most_file_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(in.fd, text.data() + got, text.size() - got);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw refused(std::string("cannot be read: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    if (got > most_file_bytes) throw refused("larger than 1 MiB");
    text.resize(got);
    return text;
}

// The first line (from 1) whose dots outside quotes and comments part it in
// more than most_key_parts, or 0. Written by hand: the TOML library has no
// bound of its own, and only a pass before it keeps it from the deep key. A
// line inside a multi-line text is taken as it stands; no value of ours spans
// lines.
std::size_t deep_key_line(std::string_view text)
{
    std::size_t line = 1, parts = 1;
    char quote = 0;
    bool comment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line, parts = 1, quote = 0, comment = false;
            continue;
        }
        if (comment) continue;
        if (quote) {
            // An escaped quote does not end a basic text.
            if (c == '\\' && quote == '"' && i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '#')
            comment = true;
        else if (c == '.' && ++parts > most_key_parts)
            return line;
    }
    return 0;
}

// A value that is no TOML at all is most often a text without its double
// quotes ("api_base = https://..."): the parser's own words do not say so.
std::string quotes_hint(const std::string& text, std::size_t line_number)
{
    std::size_t from = 0;
    for (std::size_t line = 1; line < line_number && from != std::string::npos; ++line) {
        from = text.find('\n', from);
        if (from != std::string::npos) ++from;
    }
    if (from == std::string::npos) return {};
    const std::string line = text.substr(from, text.find('\n', from) - from);
    static const RE2 bare_value(R"(\s*([A-Za-z0-9_-]+)\s*=\s*([^"'\[{#\s][^#]*?)\s*(#.*)?\r?)");
    static const RE2 toml_word(R"([-+]?[0-9].*|true|false|[-+]?inf|[-+]?nan)");
    std::string key, value;
    if (!RE2::FullMatch(line, bare_value, &key, &value) || RE2::FullMatch(value, toml_word)) return {};
    const setting_row* row = setting_row_read_as(key);
    if (row && row->value.kind != setting_kind::text) return {};
    return "; a text goes in double quotes: " + key + " = " + toml_text(value);
}

struct problem_at {
    std::size_t line;
    std::string reason;
};

// Reads the file's keys into `mirror` and their origins into `origins`;
// every problem, in the order of the file's lines, makes one refusal.
void read_file(const fs::path& file, run_config& mirror, std::vector<std::string>& origins)
{
    const std::string text = read_settings_text(file);
    if (const std::size_t line = deep_key_line(text))
        throw settings_refused(file.string() + ":" + std::to_string(line) + ": a key or table name of more than " +
                               std::to_string(most_key_parts) + " parts; the keys are " + setting_keys_text());
    toml::table table;
    try {
        table = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        const std::size_t line = e.source().begin.line;
        throw settings_refused(file.string() + ":" + std::to_string(line) + ": " + std::string(e.description()) +
                               quotes_hint(text, line));
    }
    const fs::path folder = fs::absolute(file).parent_path();
    std::vector<problem_at> problems;
    // The key and line that gave each row, to refuse a row given twice (a
    // key and its former name), since which one should win is anyone's guess.
    std::vector<std::pair<std::string, std::size_t>> given(setting_rows().size());
    for (auto&& [key, node] : table) {
        const std::size_t line = node.source().begin.line;
        const setting_row* row = setting_row_read_as(key.str());
        if (!row) {
            problems.push_back({key.source().begin.line, "unknown key " + toml_text(std::string(key.str())) +
                                                             "; the keys are " + setting_keys_text()});
            continue;
        }
        auto& [given_as, given_at] = given[row_index(*row)];
        if (given_at != 0) {
            problems.push_back({std::max(line, given_at), std::string(key.str()) + " and " + given_as +
                                                              " are one setting, given twice; keep " +
                                                              std::string(row->key) + " alone"});
            continue;
        }
        given_as = key.str(), given_at = line;
        std::string problem;
        const std::string value = value_text(*row, node, problem);
        if (problem.empty()) problem = apply(*row, value, folder, mirror);
        if (!problem.empty())
            problems.push_back({line, problem});
        else
            origins[row_index(*row)] = file.string() + ":" + std::to_string(line);
    }
    if (problems.empty()) return;
    std::ranges::stable_sort(problems, {}, &problem_at::line);
    std::string all;
    for (const problem_at& p : problems)
        all += (all.empty() ? "" : "\n") + file.string() + ":" + std::to_string(p.line) + ": " + p.reason;
    throw settings_refused(all);
}

void apply_option(const option_setting& option, run_config& mirror, std::vector<std::string>& origins)
{
    const setting_row* row = setting_row_for(option.key);
    if (!row) throw std::logic_error("no setting " + option.key);
    const std::string value =
        row->value.kind == setting_kind::text_list ? list_option_text(option.value) : option.value;
    if (std::string problem = apply(*row, value, fs::current_path(), mirror); !problem.empty())
        throw settings_refused(option.option + ": " + problem);
    origins[row_index(*row)] = option.option;
}

// A setting that counts on another is refused where it was given.
void refuse_unmet_needs(const run_config& mirror, const std::vector<std::string>& origins)
{
    const setting_row& stop = *setting_row_for("stop_after_known");
    if (mirror.archive.stop_after_known > 0 && mirror.archive.file.empty())
        throw settings_refused(origins[row_index(stop)] + ": stop_after_known is " +
                               std::to_string(mirror.archive.stop_after_known) +
                               ": it needs archive, where the works it counts are kept");
}

} // namespace

std::string process_environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::optional<fs::path> find_settings_file(const environment_lookup& environment)
{
    std::vector<fs::path> folders;
    const fs::path config_home = environment("XDG_CONFIG_HOME");
    if (config_home.is_absolute())
        folders.push_back(config_home);
    else if (const std::string home = environment("HOME"); !home.empty())
        folders.push_back(fs::path(home) / ".config");
    std::string dirs = environment("XDG_CONFIG_DIRS");
    if (dirs.empty()) dirs = "/etc/xdg";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = std::min(dirs.find(':', from), dirs.size());
        // The XDG base directory rules ignore relative entries.
        if (const fs::path dir = dirs.substr(from, to - from); dir.is_absolute()) folders.push_back(dir);
        from = to + 1;
    }
    for (const fs::path& folder : folders) {
        const fs::path file = folder / application_folder / file_name;
        std::error_code error;
        if (fs::exists(file, error)) return file;
    }
    return std::nullopt;
}

std::optional<fs::path> settings_file_to_read(const std::string& named, const environment_lookup& environment)
{
    if (!named.empty()) return fs::path(named);
    return find_settings_file(environment);
}

void show_environment_proxy(settings& in_force, const environment_lookup& environment)
{
    if (!in_force.mirror.proxy.empty()) return;
    // libcurl's order for an https address; no_proxy is left to it.
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const std::string value = environment(variable);
        if (value.empty()) continue;
        for (shown_setting& shown : in_force.shown)
            if (shown.key == "proxy") shown = {shown.key, toml_text(value), variable};
        return;
    }
}

settings load_settings(const run_config& defaults, const std::optional<fs::path>& file,
                       const std::vector<option_setting>& options)
{
    settings result{defaults, file, {}};
    std::vector<std::string> origins(setting_rows().size(), "build default");
    if (file) read_file(*file, result.mirror, origins);
    for (const option_setting& option : options) apply_option(option, result.mirror, origins);
    refuse_unmet_needs(result.mirror, origins);
    for (const setting_row& row : setting_rows())
        result.shown.push_back({std::string(row.key), row.value.show(result.mirror), origins[row_index(row)]});
    return result;
}

std::string read_user_file(const std::filesystem::path& file)
{
    return read_settings_text(file);
}

} // namespace pixiv
