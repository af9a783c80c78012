#pragma once
// The settings a user can change without rebuilding: the mirror's addresses,
// a CA file, a proxy and retries. Both front ends read them here, from the
// settings file and their own options, into the run_config they hand to
// the core; the core itself never reads a settings file.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/run_config.h"

namespace pixiv {

// A settings file or option refused: what() is "FILE:LINE: reason", or
// "--option: reason" for a command-line option.
class settings_refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value given on the command line: the setting's key, the text typed, and
// the option that carried it (as the settings' origins name it).
struct option_setting {
    std::string key;
    std::string value;
    std::string option;
};

// One setting in force: its key, its value written as in the settings file,
// and where it came from ("FILE:LINE", the option, or "build default").
struct shown_setting {
    std::string key;
    std::string value;
    std::string origin;
};

struct settings {
    run_config mirror;
    // The settings file read, if any.
    std::optional<std::filesystem::path> file;
    // Every key, in the order the documentation gives them.
    std::vector<shown_setting> shown;
};

// Looks a variable up in the environment; empty when unset.
using environment_lookup = std::function<std::string(const char* name)>;
std::string process_environment(const char* name);

// The settings file when none is named: pixiv-downloader/config.toml in
// $XDG_CONFIG_HOME (~/.config when unset or relative), else the first of
// the directories of $XDG_CONFIG_DIRS (/etc/xdg when unset) that has one.
std::optional<std::filesystem::path> find_settings_file(const environment_lookup& environment);

// Starts from `defaults` (the build's), reads `file` if given, then applies
// `options`: an option wins over the file, the file over the default. Every
// value is checked as the build checks its own. Throws settings_refused.
settings load_settings(const run_config& defaults, const std::optional<std::filesystem::path>& file,
                       const std::vector<option_setting>& options);

// When no setting names a proxy, the one libcurl takes from the environment
// for an https address (https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY)
// is shown in `in_force`, with the variable as where it came from.
void show_environment_proxy(settings& in_force, const environment_lookup& environment);

// The file a front end reads: `named` (from --config) when given, which must
// exist; else the one find_settings_file gives, if any.
std::optional<std::filesystem::path> settings_file_to_read(const std::string& named,
                                                           const environment_lookup& environment);

// A small text file the user keeps, such as a watch list, read as the
// settings file is: a regular file only, opened without waiting on a FIFO, at
// most 1 MiB. Throws settings_refused ("FILE: reason").
std::string read_user_file(const std::filesystem::path& file);

} // namespace pixiv
