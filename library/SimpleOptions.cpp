#include "library/SimpleOptions.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "library/Report.hpp"
#include "library/help_format.hpp"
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

// A switch that ends parsing when met. "--help=false" and the like are
// refused, so that such a switch can never be written without effect.
void addEndingSwitch(CLI::App& app, const std::string& name, const std::string& help, std::function<void()> end) {
  const CLI::App* owner = &app;
  app.add_flag_callback(
         name,
         [owner, end = std::move(end)] {
           refuseEarlierLeftovers(*owner);
           end();
         },
         help)
      ->trigger_on_parse()
      ->disable_flag_override();
}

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
std::string usageMessage(const CLI::App& app, const CLI::ParseError& error) {
  const bool leftOver = dynamic_cast<const CLI::ExtrasError*>(&error) ||
                        (dynamic_cast<const CLI::RequiredError*>(&error) && app.remaining_size(true) > 0);
  if (!leftOver) return error.what();
  const std::vector<std::string> args = app.remaining(true);
  std::string message = args.size() > 1 ? "The following arguments were not expected:"
                                        : "The following argument was not expected:";
  for (const std::string& arg : args) message += " " + arg;
  return message;
}

// CLI11 takes its arguments last one first.
std::vector<std::string> reversedArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);
  return args;
}

Outcome parseOnce(CLI::App& app, std::vector<std::string> args) {
  try {
    app.parse(args);
    return {};
  } catch (const ShowText& shown) {
    return {OutcomeKind::Text, shown.text};
  } catch (const ShowHelp&) {
    return {OutcomeKind::Help, app.help()};
  } catch (const CLI::ParseError& error) {
    std::string invokedAs;
    const CLI::App& chosen = chosenApp(app, invokedAs);
    return {OutcomeKind::UsageError, usageMessage(app, error) + "\n\n" + renderUsage(chosen, invokedAs)};
  }
}

// The text is what the user asked for: when it cannot be written to
// standard output, that is the run's failure. A usage error that cannot be
// written has nowhere left to be reported.
[[noreturn]] void finish(const char* argv0, std::FILE* stream, const std::string& text, int status) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
                       std::fputc('\n', stream) != EOF;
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
  std::vector<std::string> args = reversedArguments(argc, argv);
  Outcome outcome = parseOnce(app, args);
  if (outcome.kind == OutcomeKind::UsageError && args.empty()) outcome = parseOnce(app, {"--help"});
  switch (outcome.kind) {
    case OutcomeKind::Parsed:
      return;
    case OutcomeKind::Text:
    case OutcomeKind::Help:
      finish(argv0, stdout, outcome.text, 0);
    case OutcomeKind::UsageError:
      finish(argv0, stderr, outcome.text, 1);
  }
}

}  // namespace quillane
