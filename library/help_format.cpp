#include "library/help_format.hpp"

#include "platform/text.hpp"

namespace quillane {
namespace {

// Where the help text of an option-list entry begins: two blanks, a name
// column of 24, one blank. Longer names push their help to the next line.
constexpr std::size_t kEntryIndent = 2;
constexpr std::size_t kHelpColumn = 27;

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Counts decoded characters instead of bytes, so that a non-ASCII name or word does not shift the
// help column or wrap too early.
std::size_t columns(std::string_view utf8) { return decodeUtf8Lenient(utf8).size(); }

// In CLI11 an empty group name is the mark of a hidden option.
bool isVisible(const CLI::Option& opt) { return !opt.get_group().empty(); }

bool isPositionalOnly(const CLI::Option& opt) {
  return opt.get_positional() && !opt.nonpositional();
}

bool takesValue(const CLI::Option& opt) { return opt.get_items_expected_max() > 0; }

bool isRepeatable(const CLI::Option& opt) { return opt.get_items_expected_max() > 1; }

// The one name a switch shows in the usage line: its first long name, else
// its first short one.
std::string usageName(const CLI::Option& opt) {
  // An option without any dashed name must be ruled out by the caller, as front() on an empty list
  // is undefined.
  if (!opt.get_lnames().empty()) return "--" + opt.get_lnames().front();
  return "-" + opt.get_snames().front();
}

std::string metavar(const CLI::Option& opt) {
  return isPositionalOnly(opt) ? opt.get_name(true) : opt.get_type_name();
}

// An optional, repeatable "--dir" of type TEXT gives "[--dir TEXT...]"; a required positional FILE
// gives just "FILE".
std::string briefForm(const CLI::Option& opt) {
  std::string form = isPositionalOnly(opt) ? metavar(opt) : usageName(opt);
  if (!isPositionalOnly(opt) && takesValue(opt)) form += " " + metavar(opt);
  if (isRepeatable(opt)) form += "...";
  return opt.get_required() ? form : "[" + form + "]";
}

// Every name of a switch, short ones first, with the value's metavariable.
std::string entryName(const CLI::Option& opt) {
  if (isPositionalOnly(opt)) return metavar(opt);
  std::string names;
  for (const auto& s : opt.get_snames()) names += (names.empty() ? "-" : ",-") + s;
  for (const auto& l : opt.get_lnames()) names += (names.empty() ? "--" : ",--") + l;
  if (takesValue(opt)) names += " " + metavar(opt);
  return names;
}

std::string renderEntry(const std::string& name, const std::string& help) {
  const std::string left = std::string(kEntryIndent, ' ') + name;
  const std::vector<std::string> words = splitWords(help);
  const std::size_t width = columns(left);
  // A 24-column name makes 26 with the indent and still leaves one blank before the help; at 25
  // columns the help moves to the next line.
  if (width < kHelpColumn) {
    return fillLines(words, left + std::string(kHelpColumn - width, ' '), kHelpColumn);
  }
  return left + "\n" + fillLines(words, std::string(kHelpColumn, ' '), kHelpColumn);
}

std::string renderOptionList(const CLI::App& app) {
  std::string out = "Available options:";
  for (const CLI::Option* opt : app.get_options()) {
    if (!isVisible(*opt) || opt->get_description().empty()) continue;
    out += "\n" + renderEntry(entryName(*opt), opt->get_description());
  }
  return out;
}

// The empty filter makes CLI11 return the declared subcommands; without an argument the call would
// return only those chosen on the command line.
std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) { return app.get_subcommands({}); }

std::string renderCommandList(const CLI::App& app) {
  std::string out = "Available commands:";
  for (const CLI::App* sub : subcommandsOf(app))
    out += "\n" + renderEntry(sub->get_name(), sub->get_description());
  return out;
}

}  // namespace

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWhite(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isWhite(text[i])) ++i;
    // Trailing white space leaves an empty range, which must not become a word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string fillLines(const std::vector<std::string>& words, std::string_view firstPrefix,
                      std::size_t restIndent, std::size_t width) {
  std::string out(firstPrefix);
  std::size_t lineColumns = columns(firstPrefix);
  // No blank is put before a line's first word, so a first prefix has to bring its own.
  bool lineHasWord = false;
  for (const std::string& word : words) {
    const std::size_t wordColumns = columns(word);
    // With width 10 and two columns used, "abc" and "defg" end exactly at 10 and stay together;
    // "hi" then wraps. A line without a word is never broken, so an overlong word overflows
    // instead of looping or leaving an empty line.
    if (lineHasWord && lineColumns + 1 + wordColumns > width) {
      out += "\n" + std::string(restIndent, ' ');
      lineColumns = restIndent;
      lineHasWord = false;
    }
    if (lineHasWord) {
      out += ' ';
      ++lineColumns;
    }
    out += word;
    lineColumns += wordColumns;
    lineHasWord = true;
  }
  return out;
}

std::string renderUsage(const CLI::App& app, const std::string& invokedAs) {
  std::vector<std::string> items;
  for (const CLI::Option* opt : app.get_options()) {
    if (isVisible(*opt)) items.push_back(briefForm(*opt));
  }
  if (!subcommandsOf(app).empty()) items.emplace_back("COMMAND");
  const std::string prefix = "Usage: " + invokedAs;
  // Each item is filled as one word, so "[--dir TEXT]" is never split at its inner blank. Later
  // lines align under the first item.
  std::string out = items.empty() ? prefix : fillLines(items, prefix + " ", columns(prefix) + 1);
  const std::vector<std::string> description = splitWords(app.get_description());
  if (!description.empty()) out += "\n" + fillLines(description, "  ", 2);
  return out;
}

std::string renderHelp(const CLI::App& app, const std::string& invokedAs,
                       const std::string& header) {
  std::string out;
  const std::vector<std::string> headerWords = splitWords(header);
  if (!headerWords.empty()) out += fillLines(headerWords, "", 0) + "\n\n";
  out += renderUsage(app, invokedAs) + "\n\n" + renderOptionList(app);
  if (!subcommandsOf(app).empty()) out += "\n\n" + renderCommandList(app);
  return out;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode) const {
  return renderHelp(*app, name, app->get_parent() == nullptr ? header_ : std::string());
}

}  // namespace quillane
