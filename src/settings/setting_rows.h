#pragma once
// Every key of the settings file, one row each: its key, the command-line
// option that stands for it, its help, and how its value is checked, set and
// shown. The settings reader, the unknown-key message, the command-line
// options and their help are all made from these rows, so a new setting is
// one member of run_config and one row.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "config/run_config.h"

namespace pixiv {

// How the settings file writes a value: a text in double quotes, a whole
// number, true/false, or a list of texts (["a", "b"]).
enum class setting_kind { text, whole_number, flag, text_list };

// A list's items as one text for setting_value::apply: each item on a line of
// its own. An option gives them parted by commas (list_option_text).
inline constexpr char list_separator = '\n';
std::string list_option_text(std::string typed);

struct setting_value {
    setting_kind kind;
    // Sets the value, given as text (a whole number in decimal, a flag as
    // "true" or "false", a list's items each on a line), or gives why it is
    // unfit without changing anything.
    // A relative path is taken from `folder`.
    std::string (*apply)(run_config& config, const std::string& value, const std::filesystem::path& folder);
    // The value in force, as the settings file writes it.
    std::string (*show)(const run_config& config);
};

struct setting_row {
    std::string_view key;
    // The command-line options that stand for the key, as CLI11 takes them
    // ("--ca-file,--cacert"); empty when only the file sets it.
    std::string_view options;
    // What the option takes, as --help shows it (URL, FILE, N); empty for a flag.
    std::string_view value_name;
    std::string_view help;
    setting_value value;
};

std::span<const setting_row> setting_rows();
// The row of `key`, or nullptr.
const setting_row* setting_row_for(std::string_view key);
// The row a settings file's `key` sets: the row of that key, or of the key
// that took the place of a former one ("rate_limit" sets "limit_rate").
const setting_row* setting_row_read_as(std::string_view key);
// "api_base, image_base, ... and retries", for messages.
std::string setting_keys_text();

// A text as a TOML string: in double quotes, with control characters escaped,
// so that what a file or an option holds reaches a terminal only as printable text.
std::string toml_text(const std::string& text);
// A list's items (each on a line) as a TOML list of texts: ["a", "b"].
std::string toml_list_text(const std::string& items);

} // namespace pixiv
