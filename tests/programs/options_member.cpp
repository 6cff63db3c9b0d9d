// A member command built on the options helper alone, for the tests that
// run one as a child (the helper's outcomes, plugin discovery and calls).
//
// Settings, from the environment:
//   OPTIONS_MEMBER_HEADER       header text; unset: "Member " and the name
//                               the program was invoked under, so copies
//                               under different names give different summaries
//   OPTIONS_MEMBER_DESCRIPTION  description text; unset: a fixed sentence
//   OPTIONS_MEMBER_VERSION      version text; unset: "options_member 1.0"
//   OPTIONS_MEMBER_ARGUMENT     "required": a required FILE argument with
//                               help text; otherwise an optional TARGET
//                               argument without help text, default "durel"
//   OPTIONS_MEMBER_COMMANDS     "1": the subcommands "greet" (--name NAME)
//                               and "count" (N), one of which must be chosen
//
// Its own switches: "--quiet" (print nothing after parsing) and
// "--status CODE" (exit with CODE after parsing, default 0). When the command
// line parses it prints "argument=<value>", and with subcommands
// "command=<what was chosen>", one per line, then exits with CODE.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "library/SimpleOptions.hpp"
#include "platform/path.hpp"

namespace {

using quillane::OptionsParser;

struct Global {
  std::string argument;
  bool quiet = false;
  int status = 0;
};

std::string setting(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

OptionsParser<Global> globalParser(bool requiredArgument) {
  return [requiredArgument](CLI::App& app) {
    auto global = std::make_shared<Global>();
    app.add_flag("--quiet", global->quiet, "Print nothing after parsing");
    app.add_option("--status", global->status, "Exit with this status after parsing")
        ->type_name("CODE");
    if (requiredArgument) {
      app.add_option("FILE", global->argument, "File to read")->required();
    } else {
      global->argument = "durel";
      app.add_option("TARGET", global->argument);
    }
    return [global] { return *global; };
  };
}

std::vector<quillane::Subcommand<std::string>> subcommands() {
  OptionsParser<std::string> greet = [](CLI::App& app) {
    auto name = std::make_shared<std::string>("world");
    app.add_option("--name", *name, "Whom to greet")->type_name("NAME");
    return [name] { return "greet " + *name; };
  };
  OptionsParser<std::string> count = [](CLI::App& app) {
    auto n = std::make_shared<int>(0);
    app.add_option("N", *n, "How far to count")->required();
    return [n] { return "count " + std::to_string(*n); };
  };
  return {{"greet", "Print a greeting", greet}, {"count", "Count up to a number", count}};
}

quillane::Commands<std::string> commands() {
  if (setting("OPTIONS_MEMBER_COMMANDS", "") == "1") return subcommands();
  return quillane::NoCommands<std::string>{""};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string invokedAs = quillane::Path::fromText(argc > 0 ? argv[0] : "").fileName();
  const auto [global, command] = quillane::simpleOptions(
      setting("OPTIONS_MEMBER_VERSION", "options_member 1.0"),
      setting("OPTIONS_MEMBER_HEADER", "Member " + invokedAs),
      setting("OPTIONS_MEMBER_DESCRIPTION", "A member command built on the options helper."),
      globalParser(setting("OPTIONS_MEMBER_ARGUMENT", "") == "required"), commands(), argc, argv);
  if (!global.quiet) {
    std::printf("argument=%s\n", global.argument.c_str());
    if (!command.empty()) std::printf("command=%s\n", command.c_str());
  }
  return global.status;
}
