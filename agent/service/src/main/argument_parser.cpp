/*
 * Turns a list of arguments into a ParsedArguments by walking a tree of CommandSpec values, and
 * renders help and usage text from the same tree. `parse` checks the encoding, `parse_command`
 * descends one subcommand per call, and `parse_leaf` reads the options and positionals of the
 * command it ends on. Anything that stops the parse, a help request included, comes back on the
 * error side as a ParserExit holding status, stream and finished text. The path of names grows on
 * the way down, so usage lines show the command reached so far.
 */
#include "main/argument_parser.hpp"

#include <algorithm>
#include <cstdint>

#include "support/encoding/utf8.hpp"

namespace orbivel_agent::cli {
namespace {

constexpr std::string_view kHelpCommandText =
    "Print this message or the help of the given subcommand(s)";

// An empty value name marks a flag, so this gives `--managed` for a flag and `--code <CODE>` for
// an option that takes a value.
std::string option_label(const OptionSpec& option) {
  std::string label = "--" + option.name;
  if (!option.value_name.empty()) label += " <" + option.value_name + ">";
  return label;
}

std::string command_line_of(const std::string& program, std::span<const std::string> path) {
  std::string line = program;
  for (const auto& name : path) line += " " + name;
  return line;
}

std::string usage_line(const CommandSpec& command, const std::string& program,
                       std::span<const std::string> path) {
  std::string line = "Usage: " + command_line_of(program, path);
  // A command with subcommands returns here, so its own options and positionals do not appear in
  // the usage line.
  if (!command.subcommands.empty()) return line + " <COMMAND>";
  bool optional_options = std::any_of(command.options.begin(), command.options.end(),
                                      [](const OptionSpec& option) { return !option.required; });
  // Required options are spelled out and the optional ones collapse into one marker. A command
  // with a required `code` and the positional `REQUEST_ID` ends in `--code <CODE> <REQUEST_ID>`,
  // without the marker.
  if (optional_options) line += " [OPTIONS]";
  for (const auto& option : command.options) {
    if (option.required) line += " " + option_label(option);
  }
  for (const auto& positional : command.positionals) line += " <" + positional + ">";
  return line;
}

// Two-column listing: names padded to a common width, then the help text.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    // Pads to the widest name plus two spaces: with a width of 7, `help` is followed by 7 - 4 + 2
    // = 5 spaces. Width is counted in bytes. A row without help text gets no padding, which avoids
    // trailing spaces.
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
}

std::string help_text(const CommandSpec& command, const std::string& program,
                      std::span<const std::string> path) {
  std::string out;
  if (!command.help.empty()) out += command.help + "\n\n";
  out += usage_line(command, program, path) + "\n";
  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : command.subcommands) rows.emplace_back(sub.name, sub.help);
    rows.emplace_back("help", std::string(kHelpCommandText));
    out += "\nCommands:\n";
    append_table(out, rows);
  }
  if (!command.positionals.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& positional : command.positionals)
      rows.emplace_back("<" + positional + ">", "");
    out += "\nArguments:\n";
    append_table(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : command.options) {
    // The four leading spaces match the length of `-h, `, so the long names line up with `--help`
    // in the last row.
    rows.emplace_back("    " + option_label(option), option.help);
  }
  rows.emplace_back("-h, --help", "Print help");
  out += "\nOptions:\n";
  append_table(out, rows);
  if (!command.after_help.empty()) {
    out += "\n";
    for (const auto& line : command.after_help) out += line + "\n";
  }
  return out;
}

// Status 2 on standard error marks wrong usage, while `help_exit` uses status 0 on standard
// output.
ParserExit usage_error(const CommandSpec& command, const std::string& program,
                       std::span<const std::string> path, const std::string& message) {
  return ParserExit{2, ParserExit::Stream::standard_error,
                    "error: " + message + "\n\n" + usage_line(command, program, path) +
                        "\n\nFor more information, try '--help'.\n"};
}

ParserExit help_exit(const CommandSpec& command, const std::string& program,
                     std::span<const std::string> path) {
  return ParserExit{0, ParserExit::Stream::standard_output, help_text(command, program, path)};
}

// The result points into `command`, so it is valid only while that spec lives unchanged; null
// means no match.
const CommandSpec* find_subcommand(const CommandSpec& command, std::string_view name) {
  for (const auto& sub : command.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

const OptionSpec* find_option(const CommandSpec& command, std::string_view name) {
  for (const auto& option : command.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool is_help(std::string_view argument) {
  return argument == "-h" || argument == "--help";
}

// `help a b` names a nested command; its help is printed as if `a b --help` had been given.
support::Expected<ParsedArguments, ParserExit> help_subcommand(const CommandSpec& command,
                                                               const std::string& program,
                                                               std::vector<std::string> path,
                                                               std::span<const std::string> names) {
  // With no names the loop is skipped and the help is that of `command` itself. On an unknown name
  // the error shows the usage of the last command that did match, because `target` and `path`
  // advance together.
  const CommandSpec* target = &command;
  for (const auto& name : names) {
    const CommandSpec* sub = find_subcommand(*target, name);
    if (sub == nullptr) {
      return support::unexpected(
          usage_error(*target, program, path, "unrecognized subcommand '" + name + "'"));
    }
    target = sub;
    path.push_back(name);
  }
  return support::unexpected(help_exit(*target, program, path));
}

// Reads the arguments from left to right and returns at the first one that is wrong; missing ones
// are looked for only after the loop. On success there are exactly as many positionals as the spec
// names, which lets callers index them without a check.
support::Expected<ParsedArguments, ParserExit> parse_leaf(const CommandSpec& command,
                                                          const std::string& program,
                                                          std::vector<std::string> path,
                                                          std::span<const std::string> arguments) {
  ParsedArguments parsed;
  parsed.path = path;
  auto fail = [&](const std::string& message) {
    return support::unexpected(usage_error(command, program, path, message));
  };
  bool only_positionals = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone `-` is too short to count as an option and is taken as a positional. After `--`,
    // everything is positional, even `--help`.
    bool option_like = !only_positionals && argument.size() > 1 && argument[0] == '-';
    if (!option_like) {
      if (parsed.positionals.size() == command.positionals.size()) {
        return fail("unexpected argument '" + argument + "' found");
      }
      parsed.positionals.push_back(argument);
      continue;
    }
    if (argument == "--") {
      only_positionals = true;
      continue;
    }
    // Help wins over arguments still missing, since those are checked later, but an error in an
    // earlier argument has already returned.
    if (is_help(argument)) return support::unexpected(help_exit(command, program, path));
    // The only short option is `-h`, handled just above, so `-x` is refused here.
    if (argument.rfind("--", 0) != 0) return fail("unexpected argument '" + argument + "' found");
    std::string_view body = std::string_view(argument).substr(2);
    std::optional<std::string> joined;
    // Splits at the first `=`, so `--code=a=b` gives the value `a=b`. `--code=` gives an empty
    // value, which still counts as supplied and does not take the next argument.
    if (auto equals = body.find('='); equals != std::string_view::npos) {
      joined = std::string(body.substr(equals + 1));
      body = body.substr(0, equals);
    }
    const OptionSpec* option = find_option(command, body);
    if (option == nullptr) {
      return fail("unexpected argument '--" + std::string(body) + "' found");
    }
    std::string label = option_label(*option);
    // A name lands in `values` or in `flags` depending on its kind, so both are searched to catch
    // a repeat.
    if (parsed.values.contains(option->name) || parsed.flags.contains(option->name)) {
      return fail("the argument '" + label + "' cannot be used multiple times");
    }
    if (option->value_name.empty()) {
      if (joined) {
        return fail("unexpected value '" + *joined + "' for '" + label +
                    "' found; no more were expected");
      }
      parsed.flags[option->name] = true;
      continue;
    }
    if (!joined) {
      // An argument that starts with `-` and is longer than one character is not taken as a value,
      // `--` included. `--code -5` therefore fails, while `--code=-5` passes.
      bool next_is_value =
          i + 1 < arguments.size() && !(arguments[i + 1].size() > 1 && arguments[i + 1][0] == '-');
      if (!next_is_value) {
        return fail("a value is required for '" + label + "' but none was supplied");
      }
      // Advancing `i` consumes the value. For `--code 123456 ID`, index 0 takes index 1, and the
      // loop goes on at 2; otherwise `123456` would be read again as a positional.
      joined = arguments[++i];
    }
    parsed.values[option->name] = *joined;
  }
  // Gathers everything that is missing into one message, one item per line, with required options
  // before positionals.
  std::string missing;
  for (const auto& option : command.options) {
    if (option.required && !parsed.values.contains(option.name)) {
      missing += "\n  " + option_label(option);
    }
  }
  for (std::size_t k = parsed.positionals.size(); k < command.positionals.size(); ++k) {
    missing += "\n  <" + command.positionals[k] + ">";
  }
  if (!missing.empty())
    return fail("the following required arguments were not provided:" + missing);
  return parsed;
}

// Handles one level of the tree and calls itself for the next, with the matched name moved from
// `arguments` to `path`. A command without subcommands ends the descent. Options are read only
// there, so at the levels above anything option-like other than `-h` or `--help` is an error.
support::Expected<ParsedArguments, ParserExit> parse_command(
    const CommandSpec& command, const std::string& program, std::vector<std::string> path,
    std::span<const std::string> arguments) {
  if (command.subcommands.empty()) return parse_leaf(command, program, path, arguments);
  if (arguments.empty()) {
    ParserExit exit = help_exit(command, program, path);
    // Stopping at a command that needs a subcommand prints the full help, but as a failure: status
    // and stream are replaced with those of a usage error.
    exit.status = 2;
    exit.stream = ParserExit::Stream::standard_error;
    return support::unexpected(exit);
  }
  const std::string& first = arguments.front();
  if (is_help(first)) return support::unexpected(help_exit(command, program, path));
  // Tested before the subcommands are searched, so a spec entry named `help` would never be
  // reached.
  if (first == "help") return help_subcommand(command, program, path, arguments.subspan(1));
  if (first.size() > 1 && first[0] == '-') {
    return support::unexpected(
        usage_error(command, program, path, "unexpected argument '" + first + "' found"));
  }
  const CommandSpec* sub = find_subcommand(command, first);
  if (sub == nullptr) {
    return support::unexpected(
        usage_error(command, program, path, "unrecognized subcommand '" + first + "'"));
  }
  path.push_back(first);
  return parse_command(*sub, program, path, arguments.subspan(1));
}

}  // namespace

// An option that was not given yields nullopt, which differs from the empty string that `--name=`
// stores.
std::optional<std::string> ParsedArguments::value(const std::string& name) const {
  auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

support::Expected<ParsedArguments, ParserExit> parse(const CommandSpec& root,
                                                     const std::string& program,
                                                     std::span<const std::string> arguments) {
  // Checks every argument before any is interpreted, so later messages can quote them as valid
  // text. One bad argument fails the whole call, even when `--help` comes first.
  for (const auto& argument : arguments) {
    if (!support::encoding::is_valid_utf8(argument)) {
      return support::unexpected(
          usage_error(root, program, {}, "invalid UTF-8 was detected in one or more arguments"));
    }
  }
  return parse_command(root, program, {}, arguments);
}

std::string format_help(const CommandSpec& root, const std::string& program,
                        std::span<const std::string> path) {
  const CommandSpec* target = &root;
  for (const auto& name : path) {
    const CommandSpec* sub = find_subcommand(*target, name);
    // An unknown name ends the walk, and the help body is that of the last command found.
    if (sub == nullptr) break;
    target = sub;
  }
  return help_text(*target, program, path);
}

}  // namespace orbivel_agent::cli
