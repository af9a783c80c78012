// CLI11 2.1 leaves descriptions and footers as long as they are written;
// its formatter's parts are overridden here to wrap them.
#include "cli/help_format.h"

#include <sstream>
#include <vector>

namespace pixiv {
namespace {

// Characters, not bytes: a UTF-8 continuation byte takes no column.
std::size_t columns(std::string_view text)
{
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Where a continued line starts: under the text after a list item's label
// (two spaces or more after the indentation), else at the indentation.
std::size_t hanging_indent(std::string_view line)
{
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || indent == 0) return 0;
    const std::size_t gap = line.find("  ", indent);
    if (gap == std::string_view::npos) return indent;
    const std::size_t text = line.find_first_not_of(' ', gap);
    return text == std::string_view::npos ? indent : text;
}

void wrap_line(std::string_view line, std::size_t width, std::string& out)
{
    const std::size_t hang = hanging_indent(line);
    std::string current;
    std::size_t at = 0;
    // The leading spaces belong to the first word.
    while (at < line.size()) {
        std::size_t end = line.find(' ', line.find_first_not_of(' ', at));
        if (end == std::string_view::npos) end = line.size();
        std::string_view word = line.substr(at, end - at);
        if (!current.empty() && columns(current) + columns(word) > width) {
            out += current + '\n';
            current = std::string(hang, ' ');
            word.remove_prefix(std::min(word.find_first_not_of(' '), word.size()));
        }
        current += word;
        at = end;
    }
    out += current;
}

} // namespace

std::string wrap_lines(std::string_view text, std::size_t width)
{
    std::string out;
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t to = text.find('\n', from);
        if (to == std::string_view::npos) to = text.size();
        wrap_line(text.substr(from, to - from), width, out);
        if (to < text.size()) out += '\n';
        from = to + 1;
    }
    return out;
}

std::string help_formatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const
{
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::ostringstream out;
    out << make_usage(app, std::move(name));
    if (const std::string description = make_description(app); !description.empty())
        out << '\n' << wrap_lines(description, help_columns);
    out << make_positionals(app) << make_groups(app, mode) << make_subcommands(app, mode) << '\n' << make_footer(app);
    return out.str();
}

std::string help_formatter::make_option_desc(const CLI::Option* option) const
{
    return wrap_lines(CLI::Formatter::make_option_desc(option), help_columns - get_column_width());
}

std::string help_formatter::make_subcommand(const CLI::App* sub) const
{
    std::ostringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true),
                             wrap_lines(sub->get_description(), help_columns - get_column_width()), get_column_width());
    return out.str();
}

std::string help_formatter::make_footer(const CLI::App* app) const
{
    return wrap_lines(CLI::Formatter::make_footer(app), help_columns);
}

} // namespace pixiv
