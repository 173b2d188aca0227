// What boardsim and fwpack do alike on the command line: --version, one style of error line on
// stderr, and colour only where it can be seen (a terminal, unless NO_COLOR is set or --color
// says otherwise).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/nearest.h"

#ifndef BOARDHOOK_VERSION
#error "BOARDHOOK_VERSION must be defined by the build"
#endif

namespace tools {

// "boardsim: error: <what>": the one shape of every error line either tool prints.
inline void printError(const char* tool, const std::string& what) {
  fmt::print(stderr, "{}: error: {}\n", tool, what);
}

inline void addVersion(CLI::App& app, const char* tool) {
  app.set_version_flag("--version", fmt::format("{} {}", tool, BOARDHOOK_VERSION),
                       "print the version and exit");
}

// Parses the command line. --help and --version print and give exit code 0; a usage error
// prints one error line and gives `usageExit`. No value: go on.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv, const char* tool,
                                int usageExit) {
  // A first word that names no subcommand is most often one misspelt: say which was meant.
  const auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
  if (argc > 1 && argv[1][0] != '-' && !subcommands.empty()) {
    std::vector<std::string> names;
    for (const auto* subcommand : subcommands)
      names.push_back(subcommand->get_name());
    if (std::find(names.begin(), names.end(), argv[1]) == names.end()) {
      printError(tool, fmt::format("\"{}\" is no subcommand{} (see {} --help)", argv[1],
                                   didYouMean(argv[1], names), tool));
      return usageExit;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) // --help or --version
      return app.exit(error);
    printError(tool, fmt::format("{} (see {} --help)", error.what(), tool));
    return usageExit;
  }
  return std::nullopt;
}

enum class Colour { automatic, always, never };

inline void addColourOption(CLI::App& app, Colour& colour) {
  app.add_option_function<std::string>(
         "--color",
         [&colour](const std::string& value) {
           colour = value == "always" ? Colour::always
                    : value == "never" ? Colour::never
                                       : Colour::automatic;
         },
         "colour the output: auto (only on a terminal, and not when NO_COLOR is set), always or "
         "never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->option_text("auto|always|never");
}

// Whether to colour what goes to `fd`.
inline bool useColour(Colour colour, int fd) {
  if (colour != Colour::automatic)
    return colour == Colour::always;
  const char* noColour = std::getenv("NO_COLOR");
  return isatty(fd) != 0 && (noColour == nullptr || *noColour == '\0');
}

} // namespace tools
