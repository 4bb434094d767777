/*
 * Runs one account command against a child copy of this program, on a single-threaded event loop.
 * The arguments are checked and the signals registered before the child starts; the client then
 * talks over the child's standard output until it finishes or a signal arrives. Its completion
 * handler stops the loop, and a second run of the same loop shuts the child down, so the child is
 * stopped whether the client succeeded or failed.
 */
#include "main/account_mode.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/cli.hpp"
#include "harness/child_process.hpp"
#include "net/http_stream.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent {
namespace {

namespace asio = boost::asio;
namespace account_cli = account::cli;

constexpr auto kChildExitWait = std::chrono::seconds(15);

support::Expected<std::string, Error> own_executable() {
  std::string path(4096, '\0');
  // readlink writes no terminator; the count it returns is the only length, hence the resize
  // below.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return support::unexpected(system_error(errno));
  path.resize(static_cast<std::size_t>(n));
  return path;
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so that text shows at once even when stdout is a pipe and fully buffered.
  std::fflush(stdout);
}

// Completes on the first signal, and also when the wait is cancelled: the error comes back as a
// value and is dropped rather than thrown.
asio::awaitable<void> first_signal(asio::signal_set& signals) {
  (void)co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<account_cli::Result> client(const AccountCommand& command, net::ByteStream* output,
                                            asio::signal_set& signals) {
  if (std::holds_alternative<account_command::Link>(command)) {
    co_return co_await account_cli::link(output, first_signal(signals), print_line);
  }
  // Listing is the default: a command matching none of the branches below lists the requests.
  account_cli::Management management = account_cli::ListRequests{};
  if (const auto* approve = std::get_if<account_command::Approve>(&command)) {
    management = account_cli::Decide{approve->request_id, approve->code, true};
  } else if (const auto* reject = std::get_if<account_command::Reject>(&command)) {
    management = account_cli::Decide{reject->request_id, reject->code, false};
  } else if (std::holds_alternative<account_command::RotateCredential>(command)) {
    management = account_cli::RotateCredential{};
  }
  co_return co_await account_cli::manage(output, first_signal(signals), std::move(management),
                                         print_line);
}

// Closes the child's input, which asks a serving child to shut down, and waits for its exit
// within the limit; a child still running then is killed and reaped.
asio::awaitable<void> stop_child(harness::SpawnedChild& child) {
  child.stdin_write.reset();
  auto exited = co_await support::async::with_timeout(child.process->wait(), kChildExitWait);
  if (!exited) {
    child.process->kill();
    (void)co_await child.process->wait();
  }
}

}  // namespace

support::Expected<void, Error> run_account(const AccountCommand& command) {
  // Filled only for approve and reject, so the other commands skip the check; a malformed id or
  // code is refused before any child is started.
  std::optional<std::pair<std::string, std::string>> arguments;
  if (const auto* approve = std::get_if<account_command::Approve>(&command)) {
    arguments.emplace(approve->request_id, approve->code);
  } else if (const auto* reject = std::get_if<account_command::Reject>(&command)) {
    arguments.emplace(reject->request_id, reject->code);
  }
  if (arguments && !valid_decision_arguments(arguments->first, arguments->second)) {
    return support::unexpected(Error(std::string(kDecisionArgumentsMessage)));
  }

  asio::io_context io;
  // Registered before the spawn: a signal arriving before the client waits is queued by the set
  // instead of ending this process and leaving the child behind.
  asio::signal_set signals(io);
  boost::system::error_code code;
  signals.add(SIGINT, code);
  if (!code) signals.add(SIGTERM, code);
  if (code) return support::unexpected(system_error(code));

  auto executable = own_executable();
  SUPPORT_RETURN_IF_ERROR(executable);
  auto spawned = harness::spawn_child({.program = *executable,
                                       .args = {"serve", "--managed", "--reuse"},
                                       .working_directory = {},
                                       .environment = harness::inherited_environment({}, {}),
                                       .reaper = io.get_executor()});
  if (!spawned) return support::unexpected(Error(spawned.error()));
  harness::SpawnedChild child = std::move(*spawned);
  child.stderr_read.reset();  // the child's diagnostics are not shown

  // Declared before `output`, which is built over it, so that it is destroyed after it. Without a
  // child stdout both stay empty and the client gets null.
  std::optional<asio::posix::stream_descriptor> pipe;
  std::optional<net::AsioByteStream<asio::posix::stream_descriptor>> output;
  if (child.stdout_read) {
    pipe.emplace(io, child.stdout_read.release());
    output.emplace(*pipe);
  }

  std::optional<account_cli::Result> outcome;
  asio::co_spawn(io, client(command, output ? &*output : nullptr, signals),
                 [&outcome, &io](std::exception_ptr error, account_cli::Result result) {
                   // The child's reaper still waits on `io`: the run ends here.
                   io.stop();
                   if (error) {
                     outcome = support::unexpected(Error("Account command failed"));
                   } else {
                     outcome = std::move(result);
                   }
                 });
  io.run();
  // Ends a pending wait but keeps the signals registered, so a second interrupt during the
  // shutdown below does not kill this process before the child is reaped.
  signals.cancel();
  asio::co_spawn(io, stop_child(child), [](std::exception_ptr) {});
  // A stopped context returns from run() at once until it is restarted; without this `stop_child`
  // would not run.
  io.restart();
  io.run();
  // Empty only when the first run ended without the client's completion handler being called.
  return outcome ? std::move(*outcome) : support::unexpected(Error("Account command failed"));
}

}  // namespace orbivel_agent
