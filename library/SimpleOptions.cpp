#include "library/SimpleOptions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "library/Report.hpp"
#include "library/help_format.hpp"
#include "platform/files.hpp"
#include "platform/locale.hpp"
#include "platform/path.hpp"

namespace quillane {
namespace {

// Raised by the informational switches the moment the parser meets them, so
// nothing after them on the command line is looked at.
struct ShowHelp {};
struct ShowText {
  std::string text;
};

enum class OutcomeKind { Parsed, Text, Help, UsageError };

struct Outcome {
  OutcomeKind kind = OutcomeKind::Parsed;
  std::string text;
};

// CLI11 sets aside what it cannot place and complains only once the whole
// command line is read. A switch that ends parsing must not hide such a word
// met before it: the command line is read from the left, and the first thing
// that decides, decides.
void refuseEarlierLeftovers(const CLI::App& app) {
  const CLI::App* root = &app;
  while (root->get_parent() != nullptr) root = root->get_parent();
  if (root->remaining_size(true) > 0) throw CLI::ExtrasError(root->remaining(true));
}

// A switch that ends parsing when met. It takes no value: "--help=true" is
// refused by `SwitchWords` like an unknown switch.
void addEndingSwitch(CLI::App& app, const std::string& name, const std::string& help,
                     std::function<void()> end) {
  const CLI::App* owner = &app;
  app.add_flag_callback(
         name,
         [owner, end = std::move(end)] {
           refuseEarlierLeftovers(*owner);
           end();
         },
         help)
      ->trigger_on_parse();
}

bool isEndingSwitch(const std::string& name) {
  return name == "--help" || name == "--version" || name == "--summary";
}

// CLI11 takes some words that look like switches for positional arguments:
// a third hyphen ("---help", "---"), a hyphen and a digit ("-1", "-9a"),
// and the like. A word that looks like a switch is one: such a word, and an
// ending switch written with a value ("--help=", "--version=true"), is put
// to the parser as an unknown switch instead, so it is refused where it
// stands, as any unknown switch is. "-" alone, the values an option takes
// and every word after "--" stay as they are.
class SwitchWords {
public:
  // `args` in command-line order; returns them with those words replaced.
  std::vector<std::string> mark(const CLI::App& app, std::vector<std::string> args) {
    const CLI::App* current = &app;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "--") break;
      if (const CLI::App* sub = subcommandNamed(*current, word)) {
        current = sub;
        continue;
      }
      if (word.size() < 2 || word[0] != '-') continue;
      const bool isLong = word[1] == '-';
      const size_t equals = isLong ? word.find('=') : std::string::npos;
      const std::string name = isLong ? word.substr(0, equals) : word.substr(0, 2);
      const CLI::Option* option = current->get_option_no_throw(name);
      if (option && option->nonpositional()) {
        if (isEndingSwitch(name) && equals != std::string::npos) {
          args[i] = standIn(word);
          continue;
        }
        // The parser takes this many words after the option as its values,
        // whatever they look like.
        const bool inlineValue =
            isLong ? equals != std::string::npos && equals + 1 < word.size() : word.size() > 2;
        const int wanted = std::min(option->get_type_size_min(), option->get_items_expected_min());
        i += static_cast<size_t>(std::max(0, wanted - (inlineValue ? 1 : 0)));
        continue;
      }
      if (takenAsPositional(word)) args[i] = standIn(word);
    }
    return args;
  }

  // The word as the user wrote it.
  std::string shown(const std::string& word) const {
    const auto found = originals_.find(word);
    return found == originals_.end() ? word : found->second;
  }

private:
  static const CLI::App* subcommandNamed(const CLI::App& app, const std::string& word) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      if (sub->check_name(word)) return sub;
    return nullptr;
  }

  // An unknown switch the parser itself would not take for one.
  static bool takenAsPositional(const std::string& word) {
    std::string name, rest;
    if (word[1] == '-') return !CLI::detail::split_long(word, name, rest);
    return !CLI::detail::split_short(word, name, rest) || (word[1] >= '0' && word[1] <= '9');
  }

  // A long switch that no command defines (no option name holds a control
  // character), told apart from the others by its number.
  std::string standIn(const std::string& word) {
    std::string stand = "--\x01" + std::to_string(originals_.size());
    originals_[stand] = word;
    return stand;
  }

  std::map<std::string, std::string> originals_;
};

void addHelpSwitch(CLI::App& app) {
  addEndingSwitch(app, "--help", "Show this help text", [] { throw ShowHelp{}; });
}

// The subcommand chosen deepest, and the name its usage line shows.
const CLI::App& chosenApp(const CLI::App& app, std::string& invokedAs) {
  const CLI::App* current = &app;
  invokedAs = app.get_name();
  while (!current->get_subcommands().empty()) {
    current = current->get_subcommands().front();
    invokedAs += " " + current->get_name();
  }
  return *current;
}

// Names what was left over in command-line order (CLI11's own message lists
// it last one first). CLI11 also checks for missing required arguments before
// it looks at what was left over, but the switch the user mistyped explains
// more than the missing argument it pushed aside.
std::string usageMessage(const CLI::App& app, const CLI::ParseError& error,
                         const SwitchWords& words) {
  const bool leftOver =
      dynamic_cast<const CLI::ExtrasError*>(&error) ||
      (dynamic_cast<const CLI::RequiredError*>(&error) && app.remaining_size(true) > 0);
  if (!leftOver) return error.what();
  const std::vector<std::string> args = app.remaining(true);
  std::string message = args.size() > 1 ? "The following arguments were not expected:"
                                        : "The following argument was not expected:";
  for (const std::string& arg : args) message += " " + words.shown(arg);
  return message;
}

std::vector<std::string> argumentsOf(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Outcome parseOnce(CLI::App& app, const std::vector<std::string>& args) {
  SwitchWords words;
  std::vector<std::string> marked = words.mark(app, args);
  // CLI11 takes its arguments last one first.
  std::reverse(marked.begin(), marked.end());
  try {
    app.parse(marked);
    return {};
  } catch (const ShowText& shown) {
    return {OutcomeKind::Text, shown.text};
  } catch (const ShowHelp&) {
    return {OutcomeKind::Help, app.help()};
  } catch (const CLI::ParseError& error) {
    std::string invokedAs;
    const CLI::App& chosen = chosenApp(app, invokedAs);
    return {OutcomeKind::UsageError,
            usageMessage(app, error, words) + "\n\n" + renderUsage(chosen, invokedAs)};
  }
}

// The text is what the user asked for: when it cannot be written to
// standard output, that is the run's failure. A usage error that cannot be
// written has nowhere left to be reported.
// It is written in the locale's encoding, as discovery reads a member's
// summary in it.
[[noreturn]] void finish(const char* argv0, std::FILE* stream, const std::string& utf8,
                         int status) {
  // In pieces a signal can end, as a reader may hold a long text back.
  const bool written = putInPieces(stream, toLocaleText(utf8) + "\n", endIfSignalled);
  if (!written && stream == stdout) {
    const int e = errno;
    std::clearerr(stdout);
    std::exit(reportFailure(argv0, systemFailure(e, "hPutChar", "<stdout>")));
  }
  std::fflush(stderr);
  exitFlushed(argv0, status);
}

}  // namespace

void prepareOptionsApp(CLI::App& app, const OptionTexts& texts, const char* argv0) {
  app.name(programName(argv0 ? argv0 : ""));
  app.description(texts.description);
  app.formatter(std::make_shared<HelpFormatter>(texts.header));
  app.set_help_flag();
  addHelpSwitch(app);
  const std::string version = texts.version;
  addEndingSwitch(app, "--version", "Show version", [version] { throw ShowText{version}; });
  const std::string header = texts.header;
  addEndingSwitch(app, "--summary", "Show program summary", [header] { throw ShowText{header}; });
}

CLI::App& addOptionsSubcommand(CLI::App& app, const std::string& name, const std::string& help) {
  CLI::App* sub = app.add_subcommand(name, help);
  sub->set_help_flag();
  addHelpSwitch(*sub);
  return *sub;
}

void parseOrExit(CLI::App& app, int argc, const char* const* argv) {
  const char* argv0 = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args = argumentsOf(argc, argv);
  Outcome outcome = parseOnce(app, args);
  if (outcome.kind == OutcomeKind::UsageError && args.empty()) outcome = parseOnce(app, {"--help"});
  switch (outcome.kind) {
    case OutcomeKind::Parsed: return;
    case OutcomeKind::Text:
    case OutcomeKind::Help: finish(argv0, stdout, outcome.text, 0);
    case OutcomeKind::UsageError: finish(argv0, stderr, outcome.text, 1);
  }
}

}  // namespace quillane
