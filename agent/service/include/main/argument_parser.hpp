// A small command-line parser for a fixed tree of subcommands with long options.
//
// The agent's command line is tiny but its contract is exact: usage errors exit 2 with the
// parser's text on stderr, help requested with -h, --help or the `help` subcommand goes to stdout
// with status 0, and a bare command that needs a subcommand prints its help on stderr with
// status 2. Long options only, the value either joined by "=" or as the next argument, and every
// option at most once.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/expected.hpp"

namespace orbivel_agent::cli {

struct OptionSpec {
  std::string name;        // without the leading "--"
  std::string value_name;  // empty for a flag
  std::string help;
  bool required = false;
};

struct CommandSpec {
  std::string name;
  std::string help;                      // one line, shown in listings and at the top of help
  std::vector<OptionSpec> options;       // in display order
  std::vector<std::string> positionals;  // value names, all required, in order
  std::vector<CommandSpec> subcommands;  // non-empty means a subcommand is required
  std::vector<std::string> after_help;   // lines printed at the end of this command's help
};

// What the parser found: the chosen subcommand path and the values of the leaf command.
struct ParsedArguments {
  std::vector<std::string> path;  // subcommand names below the top level
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> positionals;

  bool flag(const std::string& name) const { return flags.contains(name); }
  std::optional<std::string> value(const std::string& name) const;
};

// The parser ends the program itself for help and usage errors; this says how.
struct ParserExit {
  enum class Stream { standard_output, standard_error };
  int status = 0;
  Stream stream = Stream::standard_output;
  std::string text;
};

// `program` is the name usage lines show (the file name the program was started under).
// `arguments` excludes the program name.
support::Expected<ParsedArguments, ParserExit> parse(const CommandSpec& root,
                                                     const std::string& program,
                                                     std::span<const std::string> arguments);

// The help text of the command at `path` below `root` (for tests and the `help` subcommand).
std::string format_help(const CommandSpec& root, const std::string& program,
                        std::span<const std::string> path);

}  // namespace orbivel_agent::cli
