// The agent's command line: `paths`, `account ...` and `serve ...`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "main/argument_parser.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

struct PathsCommand {};

namespace account_command {
struct Link {};
struct Requests {};
struct Approve {
  std::string request_id;
  std::string code;
};
struct Reject {
  std::string request_id;
  std::string code;
};
struct RotateCredential {};
}  // namespace account_command

using AccountCommand =
    std::variant<account_command::Link, account_command::Requests, account_command::Approve,
                 account_command::Reject, account_command::RotateCredential>;

struct ServeCommand {
  std::optional<std::string> addr;  // parsed later by the listener settings
  bool managed = false;
  bool reuse = false;
  std::optional<std::string> debug_address;  // parsed later by the diagnostics endpoint
  // No option sets it: a test build of the program names its stand-in control plane here. The
  // build's own control plane otherwise.
  std::optional<std::string> control_plane_url;
  // Likewise the catalog service's address (without the catalog path) of a test build.
  std::optional<std::string> catalog_base_url;
};

struct Command {
  std::variant<PathsCommand, AccountCommand, ServeCommand> mode;

  // The command tree, for parsing and for help texts. `catalog_url` is the build's catalog.
  static cli::CommandSpec command(const std::string& catalog_url);

  // `argv` as the process received it (argv[0] included, possibly absent). On help or a usage
  // error the result says what to print, where, and with which exit status.
  static support::Expected<Command, cli::ParserExit> try_parse(std::span<const std::string> argv);
};

// The program name usage lines show: the file name the program was started under.
std::string program_name(std::span<const std::string> argv);

// `account approve` and `account reject` take a canonical lowercase UUID and a six-digit code;
// checked before any agent is started or contacted.
bool valid_decision_arguments(const std::string& request_id, const std::string& code);

inline constexpr std::string_view kDecisionArgumentsMessage =
    "Use the request UUID and six-digit code shown on the requesting device.";

}  // namespace orbivel_agent
