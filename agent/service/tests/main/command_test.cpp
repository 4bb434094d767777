/*
 * Checks command line parsing in process, without running any mode. Arguments go through
 * Command::try_parse, which returns either a Command whose mode variant names the chosen
 * subcommand, or a ParserExit carrying the text, the stream and the exit status the program should
 * end with. The first tests cover the exits, the later ones the parsed values. The last covers a
 * separate check on request ids and codes, which the parser itself does not apply.
 */
#include "main/command.hpp"

#include <gtest/gtest.h>

#include "orbivel/build_info.hpp"

namespace orbivel_agent {
namespace {

using Stream = cli::ParserExit::Stream;

// Puts a program path in front, as argv has it, so the tests list only what a user types. Its last
// component is the "orbivel" seen in the expected usage lines.
support::Expected<Command, cli::ParserExit> parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/orbivel");
  return Command::try_parse(arguments);
}

// Help that was asked for exits with 0 on standard output; a missing or wrong argument exits with
// 2 on standard error. Running with no arguments, or with "account" alone, prints usage too but
// counts as an error.
TEST(CommandLine, ParserExits) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    Stream stream;
    std::string contains;
  };
  // Some rows pin less obvious rules. "--addr=a --addr b" is a repeat although the spellings
  // differ. "--addr --managed" lacks a value, since the next option is not taken as one. "--add"
  // is not accepted as a short form of "--addr". A flag such as "--managed" refuses an attached
  // value.
  const Case cases[] = {
      {{}, 2, Stream::standard_error, "Usage: orbivel <COMMAND>"},
      {{"account"}, 2, Stream::standard_error, "Usage: orbivel account <COMMAND>"},
      {{"--help"}, 0, Stream::standard_output, "Usage: orbivel <COMMAND>"},
      {{"-h"}, 0, Stream::standard_output, "Usage: orbivel <COMMAND>"},
      {{"help"}, 0, Stream::standard_output, "Usage: orbivel <COMMAND>"},
      {{"help", "serve"}, 0, Stream::standard_output, "Usage: orbivel serve [OPTIONS]"},
      {{"serve", "--help"}, 0, Stream::standard_output, "Usage: orbivel serve [OPTIONS]"},
      {{"help", "account", "approve"},
       0,
       Stream::standard_output,
       "Usage: orbivel account approve --code <CODE> <REQUEST_ID>"},
      {{"account", "help", "reject"},
       0,
       Stream::standard_output,
       "Usage: orbivel account reject --code <CODE> <REQUEST_ID>"},
      {{"--version"}, 2, Stream::standard_error, "unexpected argument '--version'"},
      {{"-V"}, 2, Stream::standard_error, "unexpected argument '-V'"},
      {{"status"}, 2, Stream::standard_error, "unrecognized subcommand 'status'"},
      {{"help", "status"}, 2, Stream::standard_error, "unrecognized subcommand 'status'"},
      {{"paths", "extra"}, 2, Stream::standard_error, "unexpected argument 'extra'"},
      {{"serve", "--managed", "--managed"}, 2, Stream::standard_error, "cannot be used multiple"},
      {{"serve", "--addr", "a", "--addr", "b"},
       2,
       Stream::standard_error,
       "cannot be used multiple"},
      {{"serve", "--addr=a", "--addr", "b"}, 2, Stream::standard_error, "cannot be used multiple"},
      {{"serve", "--addr"}, 2, Stream::standard_error, "a value is required for '--addr <ADDR>'"},
      {{"serve", "--addr", "--managed"}, 2, Stream::standard_error, "a value is required"},
      {{"serve", "--managed=yes"}, 2, Stream::standard_error, "unexpected value 'yes'"},
      {{"serve", "--listen", "x"}, 2, Stream::standard_error, "unexpected argument '--listen'"},
      {{"serve", "--add", "x"}, 2, Stream::standard_error, "unexpected argument '--add'"},
      {{"serve", "-a", "x"}, 2, Stream::standard_error, "unexpected argument '-a'"},
      {{"account", "approve", "--code", "123456"}, 2, Stream::standard_error, "<REQUEST_ID>"},
      {{"account", "approve", "id"}, 2, Stream::standard_error, "--code <CODE>"},
      {{"account", "approve", "id", "other", "--code", "1"},
       2,
       Stream::standard_error,
       "unexpected argument 'other'"},
      {{"serve", "--addr", "\xFF"}, 2, Stream::standard_error, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Names the failing row in the test output, as the loop shares one set of assertions.
    for (const auto& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    auto parsed = parse(c.arguments);
    // Help also arrives on the error side of the result, so this holds for the rows with status 0
    // as well.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, c.status);
    EXPECT_EQ(parsed.error().stream, c.stream);
    // Only a fragment is compared, which leaves the rest of the wording free to change.
    EXPECT_NE(parsed.error().text.find(c.contains), std::string::npos) << parsed.error().text;
  }
}

TEST(CommandLine, TopLevelHelpListsTheModes) {
  auto bare = parse({});
  auto help = parse({"--help"});
  ASSERT_FALSE(bare);
  ASSERT_FALSE(help);
  // The two texts are identical; what differs is the stream and the status, covered by the table
  // above.
  EXPECT_EQ(bare.error().text, help.error().text);
  for (const char* name : {"  paths", "  account", "  serve", "  help"}) {
    EXPECT_NE(help.error().text.find(name), std::string::npos) << name;
  }
  EXPECT_NE(help.error().text.find("Print the compiled environment and its storage root"),
            std::string::npos);
}

TEST(CommandLine, ServeHelpEndsWithTheBuildSettings) {
  auto help = parse({"help", "serve"});
  ASSERT_FALSE(help);
  const std::string& text = help.error().text;
  // The environment is spelled out as production while the URL is taken from the build settings,
  // so this expectation matches production builds only.
  std::string tail =
      "Build configuration: production\nEnvironment: production\nCatalog URL (fixed when this "
      "Agent was built): " +
      std::string(orbivel::build_info::kCatalogBaseUrl) + "/catalog/v2/catalog\n";
  // Without this check a shorter text would make the unsigned subtraction below wrap around, and
  // substr would throw instead of reporting a plain failure.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("--debug-address <DEBUG_ADDRESS>"), std::string::npos);
  EXPECT_NE(text.find("Let a parent process own the Agent lifetime and request shutdown"),
            std::string::npos);
}

// The name is the last path component of the first argument: "/opt/x/orbivel" gives "orbivel". An
// absent or empty first argument falls back to "orbivel-agent", and the usage line printed by the
// parser follows the same rule.
TEST(CommandLine, ProgramNameComesFromArgvZero) {
  EXPECT_EQ(program_name(std::vector<std::string>{"/opt/x/orbivel"}), "orbivel");
  EXPECT_EQ(program_name(std::vector<std::string>{}), "orbivel-agent");
  EXPECT_EQ(program_name(std::vector<std::string>{""}), "orbivel-agent");
  auto help = Command::try_parse(std::vector<std::string>{});
  ASSERT_FALSE(help);
  EXPECT_NE(help.error().text.find("Usage: orbivel-agent <COMMAND>"), std::string::npos);
}

TEST(CommandLine, ServeOptions) {
  auto bare = parse({"serve"});
  ASSERT_TRUE(bare);
  // This refers into the parsed result, so that result has to stay alive while the options are
  // read. std::get throws if another mode was chosen.
  const auto& defaults = std::get<ServeCommand>(bare->mode);
  EXPECT_FALSE(defaults.addr);
  EXPECT_FALSE(defaults.managed);
  EXPECT_FALSE(defaults.reuse);
  EXPECT_FALSE(defaults.debug_address);

  // Both spellings, "--addr X" and "--addr=X", and a different order of options must give the same
  // values.
  for (auto arguments : {std::vector<std::string>{"serve", "--addr", "127.0.0.1:9000", "--managed",
                                                  "--reuse", "--debug-address", "127.0.0.1:0"},
                         std::vector<std::string>{"serve", "--reuse", "--debug-address=127.0.0.1:0",
                                                  "--addr=127.0.0.1:9000", "--managed"}}) {
    auto parsed = parse(arguments);
    ASSERT_TRUE(parsed);
    const auto& serve = std::get<ServeCommand>(parsed->mode);
    EXPECT_EQ(serve.addr, "127.0.0.1:9000");
    EXPECT_TRUE(serve.managed);
    EXPECT_TRUE(serve.reuse);
    EXPECT_EQ(serve.debug_address, "127.0.0.1:0");
  }
  // The parser hands the text over unchecked; the listener settings refuse it later.
  auto odd = parse({"serve", "--addr", "not an address"});
  ASSERT_TRUE(odd);
  EXPECT_EQ(std::get<ServeCommand>(odd->mode).addr, "not an address");
  // An attached empty value counts as given: the option holds an empty string and is not unset. A
  // bare "--addr" at the end of the line is an error instead, as the exit table shows.
  auto empty = parse({"serve", "--addr="});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<ServeCommand>(empty->mode).addr, "");
}

TEST(CommandLine, AccountCommands) {
  auto approve = parse({"account", "approve", "--code=123456", "abc"});
  ASSERT_TRUE(approve);
  // The account mode is a variant inside the mode variant, hence the two nested gets.
  const auto& decision =
      std::get<account_command::Approve>(std::get<AccountCommand>(approve->mode));
  EXPECT_EQ(decision.request_id, "abc");
  EXPECT_EQ(decision.code, "123456");

  // Here the code follows the request id, while the approve case has it first; the position of the
  // option does not matter.
  auto reject = parse({"account", "reject", "abc", "--code", "000000"});
  ASSERT_TRUE(reject);
  EXPECT_TRUE(
      std::holds_alternative<account_command::Reject>(std::get<AccountCommand>(reject->mode)));
  for (const char* name : {"link", "requests", "rotate-credential"}) {
    // Only acceptance is checked for these three; which alternative they select is not.
    EXPECT_TRUE(parse({"account", name})) << name;
  }
  EXPECT_TRUE(std::holds_alternative<PathsCommand>(parse({"paths"})->mode));
}

// A valid pair is a lower-case UUID with hyphens and a code of exactly six ASCII digits. Upper
// case, missing hyphens, surrounding braces, five or seven digits, a letter and an empty code are
// each refused on their own, with the other argument kept valid. The code is text, so "000000" is
// as good as any other.
TEST(CommandLine, DecisionArguments) {
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  struct Case {
    std::string request_id;
    std::string code;
    bool ok;
  };
  const Case cases[] = {
      {id, "123456", true},
      {id, "000000", true},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "123456", false},
      {"3f2504e04f8911d39a0c0305e82c3301", "123456", false},
      {"{" + id + "}", "123456", false},
      {id, "12345", false},
      {id, "1234567", false},
      {id, "12345a", false},
      {id, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_id + " " + c.code);
    EXPECT_EQ(valid_decision_arguments(c.request_id, c.code), c.ok);
  }
}

}  // namespace
}  // namespace orbivel_agent
