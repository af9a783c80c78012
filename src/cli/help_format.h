#pragma once
// --help as a terminal of 80 columns shows it: every line wrapped to fit, and
// the usage first, before the long description.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace pixiv {

inline constexpr std::size_t help_columns = 80;

// Each line of `text` broken at spaces into lines of at most `width`
// characters where its words allow. A line that continues keeps the line's
// indentation, or lines up under the text of a list item ("  0    text").
std::string wrap_lines(std::string_view text, std::size_t width);

class help_formatter final : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_footer(const CLI::App* app) const override;
};

} // namespace pixiv
