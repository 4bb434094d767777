/*
 * Carries out one run of the program, from its arguments to its exit status. run_program parses
 * the arguments, puts the optional service URLs into a serve command and passes the command to
 * run, which picks the function by the alternative that the mode holds. A failure comes back as a
 * value and ends as one error record.
 */
#include "main/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "main/account_mode.hpp"
#include "main/paths_mode.hpp"
#include "main/protocol_records.hpp"
#include "main/serve.hpp"

namespace orbivel_agent {
namespace {

void print(const cli::ParserExit& exit) {
  FILE* stream = exit.stream == cli::ParserExit::Stream::standard_output ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
}

}  // namespace

support::Expected<void, RunError> run(const Command& command) {
  if (const auto* account = std::get_if<AccountCommand>(&command.mode)) {
    auto done = run_account(*account);
    SUPPORT_RETURN_IF_ERROR(done);
    return {};
  }
  if (std::holds_alternative<PathsCommand>(command.mode)) {
    auto done = run_paths();
    SUPPORT_RETURN_IF_ERROR(done);
    return {};
  }
  return run_serve(std::get<ServeCommand>(command.mode));
}

int run_program(std::span<const std::string> argv, std::optional<std::string> control_plane_url,
                std::optional<std::string> catalog_base_url) {
  // A closed pipe must be an error the writer handles, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto command = Command::try_parse(argv);
  if (!command) {
    print(command.error());
    // The parser chooses the status, so requested help and a usage error can end differently.
    return command.error().status;
  }
  // The other modes have no use for the URLs, so there the two values are dropped.
  if (auto* serve = std::get_if<ServeCommand>(&command->mode)) {
    serve->control_plane_url = std::move(control_plane_url);
    serve->catalog_base_url = std::move(catalog_base_url);
  }
  auto outcome = run(*command);
  if (!outcome) {
    emit_control_error(outcome.error(), "startup_or_shutdown_failed");
    return 1;
  }
  return 0;
}

}  // namespace orbivel_agent
