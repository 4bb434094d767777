/*
 * Describes the agent's command line as a CommandSpec tree and turns an argument list into a typed
 * Command. `try_parse` builds the tree, lets `cli::parse` check the arguments against it, and then
 * picks the command type from the path of matched names. That second half relies on guarantees
 * that the tree gives, so the two must change together. The form of a request id and code is not
 * checked during parsing; `valid_decision_arguments` does that separately.
 */
#include "main/command.hpp"

#include <filesystem>

#include "main/build_settings.hpp"
#include "support/encoding/uuid.hpp"

namespace orbivel_agent {
namespace {

// Shared by `approve` and `reject`, so both take the same required code and single request id, and
// `try_parse` can read them in one place.
cli::CommandSpec decision(std::string name, std::string help) {
  return cli::CommandSpec{
      .name = std::move(name),
      .help = std::move(help),
      .options = {{.name = "code", .value_name = "CODE", .help = "", .required = true}},
      .positionals = {"REQUEST_ID"},
  };
}

}  // namespace

// `catalog_url` is used only as text at the end of the `serve` help.
cli::CommandSpec Command::command(const std::string& catalog_url) {
  cli::CommandSpec paths{
      .name = "paths",
      .help = "Print the compiled environment and its storage root without starting a server"};
  cli::CommandSpec account{
      .name = "account",
      .help = "Link this computer to a Orbivel account using a browser on any device",
      .subcommands = {
          {.name = "link"},
          {.name = "requests", .help = "List current access requests and their confirmation codes"},
          decision("approve", "Approve only after comparing the requesting device's code"),
          decision("reject", "Reject a pending request after checking its code"),
          {.name = "rotate-credential",
           .help = "Replace this computer's hosted worker credential safely"},
      }};
  cli::CommandSpec serve{
      .name = "serve",
      .help = "Serve clients using this build's environment and installed adapters",
      .options =
          {
              {.name = "addr",
               .value_name = "ADDR",
               .help = "Listener IP:port; saved after a successful bind. Defaults to saved "
                       "settings or the LAN port"},
              {.name = "managed",
               .help = "Let a parent process own the Agent lifetime and request shutdown"},
              {.name = "reuse",
               .help = "Attach to a compatible local Agent instead of starting a duplicate"},
              {.name = "debug-address",
               .value_name = "DEBUG_ADDRESS",
               .help = "Enable the unauthenticated, read-only loopback HTTP debug endpoint"},
          },
      .after_help = {
          "Build configuration: " + std::string(build::kConfiguration),
          "Environment: " + std::string(build::kEnvironment),
          "Catalog URL (fixed when this Agent was built): " + catalog_url,
      }};
  return cli::CommandSpec{.name = "orbivel-agent", .subcommands = {paths, account, serve}};
}

// Keeps only the last path component, so `/usr/bin/orbivel-agent` shows as `orbivel-agent`. The
// fixed name stands in when there is no first argument, when it is empty, or when it ends in a
// slash and so has no file name.
std::string program_name(std::span<const std::string> argv) {
  if (argv.empty() || argv.front().empty()) return "orbivel-agent";
  std::string name = std::filesystem::path(argv.front()).filename().string();
  return name.empty() ? "orbivel-agent" : name;
}

support::Expected<Command, cli::ParserExit> Command::try_parse(std::span<const std::string> argv) {
  std::string catalog_url = std::string(build::kCatalogBaseUrl) + std::string(build::kCatalogPath);
  cli::CommandSpec root = command(catalog_url);
  // The first element is the program name. An empty span is passed on as it is, because
  // `subspan(1)` on it would be undefined behaviour.
  auto arguments = argv.empty() ? argv : argv.subspan(1);
  auto parsed = cli::parse(root, program_name(argv), arguments);
  SUPPORT_RETURN_IF_ERROR(parsed);

  // Never empty here: the root has subcommands, so the parser succeeds only after matching at
  // least one name.
  const auto& path = parsed->path;
  if (path.front() == "paths") return Command{PathsCommand{}};
  if (path.front() == "serve") {
    return Command{ServeCommand{
        .addr = parsed->value("addr"),
        .managed = parsed->flag("managed"),
        .reuse = parsed->flag("reuse"),
        .debug_address = parsed->value("debug-address"),
    }};
  }
  // Only `account` is left, and it has subcommands of its own, so a second name is present.
  const std::string& action = path.at(1);
  if (action == "link") return Command{AccountCommand{account_command::Link{}}};
  if (action == "requests") return Command{AccountCommand{account_command::Requests{}}};
  if (action == "rotate-credential") {
    return Command{AccountCommand{account_command::RotateCredential{}}};
  }
  // The spec from `decision` makes both of these required, so neither access can fail for
  // `approve` or `reject`. An account action without these arguments must return above this line.
  std::string request_id = parsed->positionals.at(0);
  std::string code = *parsed->value("code");
  if (action == "approve") {
    return Command{
        AccountCommand{account_command::Approve{std::move(request_id), std::move(code)}}};
  }
  // Whatever has not matched by now is treated as `reject`, so a new account action needs its own
  // branch earlier.
  return Command{AccountCommand{account_command::Reject{std::move(request_id), std::move(code)}}};
}

bool valid_decision_arguments(const std::string& request_id, const std::string& code) {
  bool id_ok = support::encoding::is_canonical_uuid(request_id);
  bool code_ok = code.size() == 6;
  // Requires six ASCII digits: `012345` passes, while `12345` fails on length and `12a456` on the
  // letter. The code stays text, so leading zeros count.
  for (char c : code) code_ok = code_ok && c >= '0' && c <= '9';
  return id_ok && code_ok;
}

}  // namespace orbivel_agent
