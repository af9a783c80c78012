#include "settings/settings.h"

#include <unistd.h>

#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace pixiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* application_folder = "pixiv-downloader";
constexpr const char* file_name = "config.toml";
// A settings file is a dozen lines; anything far larger is no settings file.
constexpr std::streamsize most_file_bytes = 1 << 20;
// As many tries as wget makes by default; with the backoff's cap of a minute
// that is already a quarter of an hour for one image.
constexpr long long most_retries = 20;

// A text as a TOML string: in double quotes, with control characters escaped, so that
// what a file or an option holds reaches a terminal only as printable text.
std::string toml_text(const std::string& text)
{
    const toml::value<std::string> value(text);
    std::ostringstream out;
    out << toml::toml_formatter(value, toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings);
    return out.str();
}

// Each check gives why a value is unfit, or nothing when it is fit.
using check = std::string (*)(const char* key, const std::string& value);

std::string origin_problem(const char* key, const std::string& value)
{
    static const RE2 origin(R"(https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?)");
    if (RE2::FullMatch(value, origin)) return {};
    return std::string(key) + " is " + toml_text(value) +
           ": it must be https:// and a host name, optionally with :port, without a path or a "
           "trailing slash";
}

std::string token_problem(const char* key, const std::string& value)
{
    static const RE2 token("[0-9a-f]{8}");
    if (RE2::FullMatch(value, token)) return {};
    return std::string(key) + " is " + toml_text(value) + ": it must be 8 lowercase hexadecimal digits";
}

std::string ca_file_problem(const char* key, const std::string& value)
{
    // Empty: the system's trust store, as by default.
    if (value.empty()) return {};
    std::error_code error;
    if (fs::is_regular_file(value, error) && ::access(value.c_str(), R_OK) == 0) return {};
    return std::string(key) + " is " + toml_text(value) + ": there is no readable file there";
}

std::string proxy_problem(const char* key, const std::string& value)
{
    // Empty: libcurl's own choice from the environment (https_proxy), as by default.
    static const RE2 proxy(R"((http|https|socks4|socks4a|socks5|socks5h)://)"
                           R"(([^@/[:space:][:cntrl:]]+@)?)"
                           R"(([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\]))"
                           R"((:[0-9]+)?/?)");
    if (value.empty() || RE2::FullMatch(value, proxy)) return {};
    return std::string(key) + " is " + toml_text(value) +
           ": it must be http://, https://, socks4://, socks4a://, socks5:// or socks5h:// and a "
           "host, optionally with user:password@ before it and :port after it";
}

std::string retries_problem(const char* key, long long value)
{
    if (value >= 0 && value <= most_retries) return {};
    return std::string(key) + " is " + std::to_string(value) + ": it must be a whole number from 0 to " +
           std::to_string(most_retries);
}

struct key_rule {
    const char* key;
    std::string mirror_config::*text; // the text it sets, or
    int mirror_config::*number;       // the whole number it sets
    check problem;                    // for a text
};

const key_rule rules[] = {
    {"api_base", &mirror_config::api_base, nullptr, origin_problem},
    {"image_base", &mirror_config::image_base, nullptr, origin_problem},
    {"origin_image_base", &mirror_config::origin_image_base, nullptr, origin_problem},
    {"web_base", &mirror_config::web_base, nullptr, origin_problem},
    {"referer_token", &mirror_config::referer_token, nullptr, token_problem},
    {"ca_file", &mirror_config::ca_file, nullptr, ca_file_problem},
    {"proxy", &mirror_config::proxy, nullptr, proxy_problem},
    {"retries", nullptr, &mirror_config::retries, nullptr},
};

const key_rule* rule_for(std::string_view key)
{
    const auto found = std::ranges::find_if(rules, [key](const key_rule& r) { return r.key == key; });
    return found == std::end(rules) ? nullptr : &*found;
}

// A relative CA file is taken from where it was given: the settings file's
// folder, or the working directory of the command line.
std::string resolved(const key_rule& rule, const std::string& value, const fs::path& folder)
{
    if (rule.text != &mirror_config::ca_file || value.empty()) return value;
    return (fs::path(value).is_absolute() ? fs::path(value) : folder / value).lexically_normal().string();
}

// Applies one value, or gives why it is unfit.
std::string apply(const key_rule& rule, const std::string& text, mirror_config& mirror)
{
    if (std::string problem = rule.problem(rule.key, text); !problem.empty()) return problem;
    mirror.*rule.text = text;
    return {};
}

std::string apply(const key_rule& rule, long long number, mirror_config& mirror)
{
    if (std::string problem = retries_problem(rule.key, number); !problem.empty()) return problem;
    mirror.*rule.number = static_cast<int>(number);
    return {};
}

std::string read_settings_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw settings_refused(file.string() + ": cannot be read: " + std::strerror(errno));
    std::string text(static_cast<std::size_t>(most_file_bytes) + 1, '\0');
    in.read(text.data(), most_file_bytes + 1);
    if (in.bad()) throw settings_refused(file.string() + ": cannot be read");
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.gcount() > most_file_bytes) throw settings_refused(file.string() + ": larger than 1 MiB");
    return text;
}

struct problem_at {
    std::size_t line;
    std::string reason;
};

// Reads the file's keys into `mirror` and their origins into `origins`;
// every problem, in the order of the file's lines, makes one refusal.
void read_file(const fs::path& file, mirror_config& mirror, std::vector<std::string>& origins)
{
    const std::string text = read_settings_text(file);
    toml::table table;
    try {
        table = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        throw settings_refused(file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
                               std::string(e.description()));
    }
    const fs::path folder = fs::absolute(file).parent_path();
    std::vector<problem_at> problems;
    for (auto&& [key, node] : table) {
        const std::size_t line = node.source().begin.line;
        const key_rule* rule = rule_for(key.str());
        std::string problem;
        if (!rule) {
            problem = "unknown key " + toml_text(std::string(key.str())) +
                      "; the keys are api_base, image_base, origin_image_base, web_base, "
                      "referer_token, ca_file, proxy and retries";
            problems.push_back({key.source().begin.line, problem});
            continue;
        }
        if (rule->text) {
            if (const auto* value = node.as_string())
                problem = apply(*rule, resolved(*rule, value->get(), folder), mirror);
            else
                problem = std::string(rule->key) + " must be a text in double quotes";
        } else {
            if (const auto* value = node.as_integer())
                problem = apply(*rule, value->get(), mirror);
            else
                problem = std::string(rule->key) + " must be a whole number";
        }
        if (!problem.empty()) problems.push_back({line, problem});
        else origins[std::size_t(rule - rules)] = file.string() + ":" + std::to_string(line);
    }
    if (problems.empty()) return;
    std::ranges::stable_sort(problems, {}, &problem_at::line);
    std::string all;
    for (const problem_at& p : problems)
        all += (all.empty() ? "" : "\n") + file.string() + ":" + std::to_string(p.line) + ": " + p.reason;
    throw settings_refused(all);
}

void apply_option(const option_setting& option, mirror_config& mirror, std::vector<std::string>& origins)
{
    const key_rule* rule = rule_for(option.key);
    if (!rule) throw std::logic_error("no setting " + option.key);
    std::string problem;
    if (rule->text) {
        problem = apply(*rule, resolved(*rule, option.value, fs::current_path()), mirror);
    } else {
        long long number = -1;
        const char* end = option.value.data() + option.value.size();
        const auto [stop, error] = std::from_chars(option.value.data(), end, number);
        problem = error == std::errc{} && stop == end
                      ? apply(*rule, number, mirror)
                      : std::string(rule->key) + " is " + toml_text(option.value) + ": it must be a whole number";
    }
    if (!problem.empty()) throw settings_refused(option.option + ": " + problem);
    origins[std::size_t(rule - rules)] = option.option;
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
    if (config_home.is_absolute()) folders.push_back(config_home);
    else if (const std::string home = environment("HOME"); !home.empty()) folders.push_back(fs::path(home) / ".config");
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

settings load_settings(const mirror_config& defaults, const std::optional<fs::path>& file,
                       const std::vector<option_setting>& options)
{
    settings result{defaults, file, {}};
    std::vector<std::string> origins(std::size(rules), "build default");
    if (file) read_file(*file, result.mirror, origins);
    for (const option_setting& option : options) apply_option(option, result.mirror, origins);
    for (std::size_t i = 0; i < std::size(rules); ++i) {
        const key_rule& rule = rules[i];
        const std::string value = rule.text ? toml_text(result.mirror.*rule.text)
                                            : std::to_string(result.mirror.*rule.number);
        result.shown.push_back({rule.key, value, origins[i]});
    }
    return result;
}

} // namespace pixiv
