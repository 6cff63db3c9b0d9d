#pragma once
// The one place where a command of the family parses its command line. The
// command declares its own options on a CLI11 app; the helper puts the help,
// version and summary switches in front of them, parses, and either returns
// the values or prints its text and ends the run.

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/failure.hpp"

namespace quillane {

/// A caller's parser: declares options and positional arguments on the app,
/// bound to state of its own, and returns how to read its value once the
/// command line has parsed. Declaration order is the order of the usage line
/// and the option list; an option or argument without help text is left out
/// of the option list.
template <class T>
using OptionsParser = std::function<std::function<T()>(CLI::App&)>;

/// One named subcommand: its word on the command line, its help text (shown
/// in the command list and under its own usage line) and its parser.
template <class C>
struct Subcommand {
  std::string name;
  std::string help;
  OptionsParser<C> parser;
};

/// No subcommands: no command word is expected and `result` is the command
/// result.
template <class C>
struct NoCommands {
  C result;
};

/// The subcommand definitions: none (with the result to give), or a set of
/// which the command line must choose exactly one (metavariable "COMMAND").
template <class C>
using Commands = std::variant<NoCommands<C>, std::vector<Subcommand<C>>>;

/// The texts a command gives the helper.
struct OptionTexts {
  /// Printed exactly, with a newline, by "--version".
  std::string version;
  /// First paragraph of the help text; printed exactly, with a newline, by
  /// "--summary".
  std::string header;
  /// Paragraph under the usage line of the help text and of a usage error.
  std::string description;
};

/// Gives a fresh app the fixed configuration: the name `argv0` was invoked
/// under (without its directory), our help layout, the description, and the
/// switches "--help", "--version" and "--summary" in that order, with no
/// one-letter forms. Building block of `simpleOptions`.
void prepareOptionsApp(CLI::App& app, const OptionTexts& texts, const char* argv0);

/// Adds a subcommand that has its own "--help". Building block of
/// `simpleOptions`.
CLI::App& addOptionsSubcommand(CLI::App& app, const std::string& name, const std::string& help);

/// Parses `argv[1..argc)` with the prepared app and returns when it parsed.
/// Otherwise writes the outcome's text and ends the process with its status
/// (through `exitFlushed`, so from inside `runReported` too):
/// "--summary" and "--version" print their text and a newline on standard
/// output (0); "--help", and an empty command line that does not parse,
/// print the help text and a newline on standard output (0); a usage error
/// prints the parser's message, the usage line and the description, and a
/// newline on standard error (1). A word that looks like a switch is one,
/// also one the parser would take for an argument ("---help", "-1"), and the
/// help, version and summary switches take no value ("--help=true" is
/// refused); "-" alone, an option's values and the words after "--" are
/// arguments. Text for standard output that cannot be
/// written is reported as a failure (program name, ": ", the failure, on
/// standard error) with status 1, except a reader that has gone (EPIPE,
/// once SIGPIPE is ignored): status 0, nothing printed. Building block of
/// `simpleOptions`.
void parseOrExit(CLI::App& app, int argc, const char* const* argv);

/// Parses the process's command line with the standard switches followed by
/// the caller's global options and its subcommands. Returns the pair (global
/// value, command result) when it parsed, printing nothing. On every other
/// outcome it prints its text and ends the process (see `parseOrExit`)
/// before the caller has done anything else; nothing is raised for a
/// command line.
template <class G, class C>
std::pair<G, C> simpleOptions(const std::string& version, const std::string& header,
                              const std::string& description, const OptionsParser<G>& globalParser,
                              const Commands<C>& commands, int argc, const char* const* argv) {
  CLI::App app;
  prepareOptionsApp(app, OptionTexts{version, header, description}, argc > 0 ? argv[0] : "");
  const std::function<G()> readGlobal = globalParser(app);
  std::vector<std::pair<const CLI::App*, std::function<C()>>> readers;
  if (const auto* subs = std::get_if<std::vector<Subcommand<C>>>(&commands)) {
    for (const Subcommand<C>& sub : *subs) {
      CLI::App& subApp = addOptionsSubcommand(app, sub.name, sub.help);
      readers.emplace_back(&subApp, sub.parser(subApp));
    }
    app.require_subcommand(1, 1);
  }
  parseOrExit(app, argc, argv);
  if (const auto* none = std::get_if<NoCommands<C>>(&commands)) return {readGlobal(), none->result};
  for (const auto& [subApp, read] : readers) {
    if (subApp->parsed()) return {readGlobal(), read()};
  }
  throw ProgramError("no subcommand chosen although one is required");
}

}  // namespace quillane
