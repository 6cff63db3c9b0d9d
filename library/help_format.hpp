#pragma once
// The help layout of the family's commands: refilled paragraphs, the usage
// line and the option list, drawn from what a command declared on its app.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

/// Width of the help text in columns (one column per code point).
constexpr std::size_t kHelpWidth = 80;

/// Splits a text into words at white space (blanks, tabs, line breaks);
/// runs of white space separate like one blank, none survives.
std::vector<std::string> splitWords(std::string_view text);

/// Fills the words greedily into lines of at most `width` columns, joined
/// by "\n" without a final one. The first line starts with `firstPrefix`,
/// every later one with `restIndent` blanks. A word too long for a line
/// stands alone on its line, unbroken. No words gives `firstPrefix` alone.
std::string fillLines(const std::vector<std::string>& words, std::string_view firstPrefix,
                      std::size_t restIndent, std::size_t width = kHelpWidth);

/// The usage line ("Usage: ", `invokedAs`, the brief form of every visible
/// switch and argument in declaration order, then "COMMAND" when the app has
/// subcommands), followed by the app's description refilled and indented
/// by two blanks. No final line break.
std::string renderUsage(const CLI::App& app, const std::string& invokedAs);

/// The whole help text: `header` refilled (left out when it has no words),
/// the usage block, "Available options:" with one entry per visible switch or
/// argument that has a help text, and "Available commands:" when the app has
/// subcommands; separated by blank lines, no final line break.
std::string renderHelp(const CLI::App& app, const std::string& invokedAs,
                       const std::string& header);

/// Lets CLI11's `App::help` draw our layout. The header belongs to the top
/// app only; a subcommand's help starts with its usage block.
class HelpFormatter : public CLI::FormatterBase {
public:
  explicit HelpFormatter(std::string header) : header_(std::move(header)) {}
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

private:
  std::string header_;
};

}  // namespace quillane
