/*
 * Starts, watches, restarts and stops one local Agent and reports its state. Each public call hops
 * onto a strand and runs a matching body that takes the lock in Shared, so calls on one supervisor
 * do not interleave while they hold it. A start asks the bundled binary for its paths, spawns it,
 * waits for readiness, and ends up with either an owned process or a connection to an Agent run
 * elsewhere. An owned process is looked at by watch_child until it is gone. State changes go
 * through set_status, which also calls the emit hook.
 */
#include "supervisor/supervisor.hpp"
#include "context/errors.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/shell_environment.hpp"
#include "support/async/lock.hpp"
#include "support/async/offload.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"
#include "support/net/socket_address.hpp"

namespace orbivel_desktop::supervisor {
namespace asio = boost::asio;
using support::unexpected;

namespace {

constexpr std::string_view kShutdownRecord = "{\"version\":2,\"event\":\"shutdown\"}\n";
constexpr std::string_view kEndpointUnavailable = "The local Agent endpoint is unavailable.";

// An Agent that answered but is not a child of this supervisor. The same type also serves as the
// memory of the last Agent that was ready, owned or not.
struct AttachedAgent {
  AgentConnection connection;
  std::string database_path;
};

// Everything that goes with an owned child. The input pipe has to stay open for as long as the
// Agent runs, because the shutdown record is written to it.
struct AgentProcess {
  host::ChildProcess child;
  support::files::UniqueFd input;
  std::optional<pid_t> pid;
  AgentConnection connection;
  std::string database_path;
};

// What a launch produced: an owned agent, or another parent's agent it attached to.
struct Launched {
  std::unique_ptr<AgentProcess> process;
  std::optional<AttachedAgent> attached;
};

AgentStatus status_of(std::string state, bool owned, std::vector<std::string> recovery) {
  AgentStatus status;
  status.state = std::move(state);
  status.owned = owned;
  status.recovery_commands = std::move(recovery);
  return status;
}

// The recovery commands name what can be offered in this state; each state carries its own list.
AgentStatus starting_status() {
  return status_of("starting", false, {"retry", "providers"});
}

AgentStatus restarting_status(bool owned) {
  return status_of("restarting", owned, {"retry", "stop"});
}

// Only an owned Agent can be offered restart and stop; an attached one belongs to another parent.
AgentStatus ready_status(const AttachedAgent& agent, bool owned) {
  AgentStatus status =
      owned ? status_of("ready", true, {"restart", "stop"}) : status_of("ready", false, {"retry"});
  status.address = agent.connection.address;
  status.fingerprint = agent.connection.fingerprint;
  // A path may hold bytes that are not UTF-8, while the status is sent as JSON text.
  status.database_path = support::encoding::lossy_utf8(agent.database_path);
  return status;
}

AgentStatus start_failure_status(std::string message) {
  AgentStatus status = status_of("failed", false, {"retry", "providers"});
  status.error = std::move(message);
  return status;
}

void write_optional(support::json::TextWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

support::json::Value optional_value(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

// The leader has ended but is not reaped yet: its group goes first, then the leader is reaped.
void end_exited(host::ChildProcess& child) {
  // Until the leader is reaped, its process id cannot be given to another process, so the signal
  // still reaches the right group. After wait() that would no longer hold.
  child.kill();
  (void)child.wait();
}

// A child that outlived SIGKILL is reaped on the blocking pool rather than here.
void abandon(asio::any_io_executor blocking, host::ChildProcess child) {
  // The pointer is shared because the posted handler is stored away and has to keep the child
  // until wait() returns.
  auto held = std::make_shared<host::ChildProcess>(std::move(child));
  asio::post(blocking, [held] { (void)held->wait(); });
}

}  // namespace

AgentStatus stopped_status() {
  return status_of("stopped", false, {"start"});
}

// Keeps the address and fingerprint of the Agent that failed, so the failure can still be tied to
// it. An empty database path leaves the field unset, which is written as null.
AgentStatus failed_status(const AgentConnection& connection, std::string_view database_path,
                          std::string message) {
  AgentStatus status = status_of("failed", false, {"retry", "restart", "providers"});
  status.address = connection.address;
  status.fingerprint = connection.fingerprint;
  if (!database_path.empty()) status.database_path = support::encoding::lossy_utf8(database_path);
  status.error = std::move(message);
  return status;
}

// Writes the same keys as status_value, so a field added to one has to be added to the other.
// Unset fields appear as null instead of being left out.
std::string status_json(const AgentStatus& status) {
  std::string text;
  support::json::TextWriter out(text);
  out.begin_object();
  out.key("state");
  out.string(status.state);
  out.key("owned");
  out.boolean(status.owned);
  out.key("address");
  write_optional(out, status.address);
  out.key("fingerprint");
  write_optional(out, status.fingerprint);
  out.key("databasePath");
  write_optional(out, status.database_path);
  out.key("error");
  write_optional(out, status.error);
  out.key("recoveryCommands");
  out.begin_array();
  for (const auto& command : status.recovery_commands) out.string(command);
  out.end_array();
  out.end_object();
  return text;
}

support::json::Value status_value(const AgentStatus& status) {
  support::json::Array recovery;
  for (const auto& command : status.recovery_commands) recovery.emplace_back(command);
  return support::json::Object{{"state", status.state},
                               {"owned", status.owned},
                               {"address", optional_value(status.address)},
                               {"fingerprint", optional_value(status.fingerprint)},
                               {"databasePath", optional_value(status.database_path)},
                               {"error", optional_value(status.error)},
                               {"recoveryCommands", std::move(recovery)}};
}

// Carries the token in plain text, so the result is itself a secret. The owner credential has no
// key here and does not leave through this text.
std::string connection_json(const AgentConnection& connection) {
  std::string text;
  support::json::TextWriter out(text);
  out.begin_object();
  out.key("address");
  out.string(connection.address);
  out.key("certPem");
  out.string(connection.cert_pem);
  out.key("fingerprint");
  out.string(connection.fingerprint);
  out.key("token");
  out.string(connection.token);
  out.key("lanAddresses");
  out.begin_array();
  for (const auto& address : connection.lan_addresses) out.string(address);
  out.end_array();
  out.key("listenAddress");
  write_optional(out, connection.listen_address);
  out.key("persistentIdentity");
  out.boolean(connection.persistent_identity);
  out.end_object();
  return text;
}

// Everything below the lock. Only the holder of `lock` touches `status` to `generation`.
struct AgentSupervisor::Shared {
  // Hooks and settings are filled in on construction. hooks has to be declared before strand,
  // since the strand is made from hooks.executor.
  SupervisorHooks hooks;
  SupervisorSettings settings;
  asio::strand<asio::any_io_executor> strand;
  support::async::AsyncLock lock;

  // Unset until the first change of state; status_here reads that as stopped.
  std::optional<AgentStatus> status;
  // Set only while the supervisor uses an Agent it does not own. A start that launches and a stop
  // both clear it.
  std::optional<AttachedAgent> attached;
  // Outlives the process it came from: after a crash it still supplies the address for failure
  // statuses and the fingerprint for transport_address_here. Only a stop clears it.
  std::optional<AttachedAgent> last_ready;
  std::unique_ptr<AgentProcess> process;
  // Raised by each start that launches and by each stop. Work that lets go of the lock compares it
  // afterwards to find out whether the Agent was replaced in between.
  std::uint64_t generation = 0;

  Shared(SupervisorHooks h, SupervisorSettings s)
      : hooks(std::move(h)), settings(std::move(s)), strand(asio::make_strand(hooks.executor)) {}

  // The lock is only closed by its destruction, which cannot happen while a caller runs here.
  asio::awaitable<support::async::AsyncLock::Guard> hold() {
    auto guard = co_await lock.lock();
    if (!guard) throw std::runtime_error("the agent supervisor is gone");
    co_return std::move(*guard);
  }

  // The hook runs with the lock held, so it must not wait for another call on this supervisor to
  // finish.
  void set_status(AgentStatus next) {
    status = std::move(next);
    if (hooks.emit) hooks.emit(*status);
  }

  void register_local(const AgentConnection& connection) {
    if (hooks.register_local) hooks.register_local(connection);
  }

  // With an earlier ready Agent on record, the failure names its address and offers restart as
  // well; otherwise only retry and providers are offered.
  void fail_start(std::string message) {
    if (last_ready) {
      set_status(
          failed_status(last_ready->connection, last_ready->database_path, std::move(message)));
    } else {
      set_status(start_failure_status(std::move(message)));
    }
  }

  // Prefers a running child, then an attached Agent, then the last one that was ready. That last
  // one may have ended already, so the address still has to be confirmed before use.
  std::optional<AgentConnection> current_connection() {
    if (process) {
      auto exited = process->child.try_exit_status();
      if (exited && !*exited) return process->connection;
    }
    if (attached) return attached->connection;
    if (last_ready) return last_ready->connection;
    return std::nullopt;
  }

  // SIGKILL to the group and the child, then at most the force-stop limit for the exit.
  asio::awaitable<support::Result<void>> force_stop(host::ChildProcess& child) {
    child.kill();
    auto exited =
        co_await support::async::with_timeout(child.async_exited(), settings.force_stop_limit);
    if (!exited) {
      // The child is moved away here, so after this failure the caller's object no longer stands
      // for the process and must not be waited on again.
      abandon(hooks.blocking, std::move(child));
      co_return support::fail("supervisor.stop_failed",
                              "The local Agent did not exit after being force-stopped");
    }
    if (!*exited)
      co_return support::fail(
          context::prefixed("Could not reap the local Agent: ", std::move(*exited).error()));
    (void)child.wait();
    co_return support::Result<void>();
  }

  asio::awaitable<support::Result<host::ExitStatus>> shut_down(AgentProcess& record) {
    // 33 bytes into a pipe nobody has written to never blocks; a closed pipe is no matter, as
    // the exit wait that follows finds out.
    std::size_t written = 0;
    // A short write goes on from the byte where it stopped, and an interrupted one is tried again.
    // Any other failure ends the loop, and the exit wait decides.
    while (record.input && written < kShutdownRecord.size()) {
      const ssize_t n = ::write(record.input.get(), kShutdownRecord.data() + written,
                                kShutdownRecord.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    co_return co_await record.child.async_exited();
  }

  // Asks first and kills only if that fails. One limit covers both the write and the wait for the
  // exit, and a wait that reports an error leads to the kill just as a timeout does.
  asio::awaitable<support::Result<void>> stop_process(AgentProcess& record) {
    auto exited = co_await support::async::with_timeout(shut_down(record), settings.shutdown_limit);
    if (exited && *exited) {
      // The Agent itself has gone, but processes it started may still be in its group; these are
      // killed before it is reaped.
      end_exited(record.child);
      co_return support::Result<void>();
    }
    co_return co_await force_stop(record.child);
  }

  // A launch that failed: the child goes before the failure is reported; only the launch's own
  // message counts.
  asio::awaitable<support::Result<Launched>> refuse(host::ChildProcess& child,
                                                    support::Error error) {
    (void)co_await force_stop(child);
    co_return support::fail(std::move(error));
  }

  // Spawns the Agent and sees it through to a checked connection. From the wait for readiness on,
  // each failure goes through refuse, so no child is left running behind an error.
  asio::awaitable<support::Result<Launched>> launch_command(const host::SpawnOptions& options) {
    auto spawned = host::ChildProcess::spawn(options);
    if (!spawned)
      co_return support::fail(
          context::prefixed("Could not start the bundled Agent: ", std::move(spawned).error()));
    host::ChildProcess child = std::move(*spawned);
    std::optional<pid_t> pid;
    if (child.pid() > 0) pid = child.pid();
    auto input = child.take_stdin();
    if (!input)
      co_return support::fail("supervisor.start_failed",
                              "The bundled Agent did not open its input pipe");
    auto output = child.take_stdout();
    if (!output) {
      co_return support::fail("supervisor.start_failed",
                              "The bundled Agent did not open its output pipe");
    }
    auto errors = child.take_stderr();
    if (!errors)
      co_return support::fail("supervisor.start_failed",
                              "The bundled Agent did not open its error pipe");

    // The readers run on the strand as well, as does the wait for them, so the channels are used
    // from one place at a time.
    auto receivers =
        start_output_readers(strand, std::move(output), std::move(errors), settings.diagnostics);
    auto ready = co_await support::async::with_timeout(
        wait_for_readiness(receivers, child, settings.readiness), settings.ready_limit);
    if (!ready) {
      co_return co_await refuse(child,
                                support::Error("supervisor.not_ready",
                                               "The Agent did not become ready within 30 seconds"));
    }
    if (!*ready) co_return co_await refuse(child, std::move(*ready).error());

    // Event and path are copied out first, because the next step moves the record away.
    const bool attached = (*ready)->event == "attached";
    std::string database_path = (*ready)->database_path;
    auto connection = connection_from_ready(std::move(**ready));
    if (!connection) co_return co_await refuse(child, std::move(connection).error());

    // An attached record comes from a process that only found an Agent already running. It has to
    // exit with success within its limit before its answer counts; a late or failed exit refuses
    // the connection, although the record itself was valid.
    if (attached) {
      auto exited = co_await support::async::with_timeout(child.async_exited(),
                                                          settings.discovery_exit_limit);
      if (!exited || !*exited || !(*exited)->success()) {
        co_return co_await refuse(
            child, support::Error("supervisor.start_failed",
                                  "The Agent discovery process did not exit successfully"));
      }
      end_exited(child);
      Launched out;
      out.attached = AttachedAgent{std::move(*connection), std::move(database_path)};
      co_return out;
    }
    Launched out;
    out.process = std::make_unique<AgentProcess>(AgentProcess{
        std::move(child), std::move(input), pid, std::move(*connection), std::move(database_path)});
    co_return out;
  }

  // Asks the binary for its paths before starting it, since that answer decides whether "--reuse"
  // is passed. If the query fails, no Agent is spawned.
  asio::awaitable<support::Result<Launched>> launch() {
    auto binary = bundled_binary(settings.directories, kAgentExecutable);
    if (!binary) co_return unexpected(std::move(binary).error());
    PathsQuerySettings query;
    query.limit = settings.paths_limit;
    query.environment = settings.environment;
    auto paths = co_await query_paths(*binary, std::move(query));
    if (!paths) co_return unexpected(std::move(paths).error());

    host::SpawnOptions options;
    options.program = binary->string();
    options.args = {"serve", "--managed"};
    if (paths->local_reuse) options.args.emplace_back("--reuse");
    options.environment =
        settings.environment ? *settings.environment : host::shell_environment::host_environment();
    options.standard_input = host::Stream::pipe;
    options.standard_output = host::Stream::pipe;
    options.standard_error = host::Stream::pipe;
    // The Agent leads its own process group, so a kill aimed at the group also reaches what it has
    // started and leaves the Desktop alone.
    options.new_process_group = true;
    co_return co_await launch_command(options);
  }
};

namespace {

// One look a second at whatever agent the supervisor owns then; ends once it owns none.
asio::awaitable<void> watch_child(std::shared_ptr<AgentSupervisor::Shared> shared) {
  for (;;) {
    if (!co_await support::async::sleep_for(shared->settings.watch_interval)) co_return;
    // Taken anew on each round and let go before the next sleep, so the watch holds up other calls
    // only for a moment. During a launch or a stop it waits here.
    auto guard = co_await shared->hold();
    if (!shared->process) co_return;
    AgentProcess& record = *shared->process;
    auto exited = record.child.try_exit_status();
    // The child's state is unknown at this point, so process is kept and a later start or stop
    // deals with it.
    if (!exited) {
      shared->set_status(
          failed_status(record.connection, record.database_path,
                        "Could not inspect the local Agent process: " + exited.error().message));
      co_return;
    }
    if (!*exited) continue;
    end_exited(record.child);
    // Built before the reset, because record refers into the process that the reset destroys.
    auto failed = failed_status(record.connection, record.database_path,
                                "The local Agent exited unexpectedly (" + (*exited)->text() + ").");
    shared->process.reset();
    shared->set_status(std::move(failed));
    co_return;
  }
}

}  // namespace

AgentSupervisor::AgentSupervisor(SupervisorHooks hooks, SupervisorSettings settings)
    : shared_(std::make_shared<Shared>(std::move(hooks), std::move(settings))) {}

AgentSupervisor::~AgentSupervisor() = default;

// The body runs on the strand, and the caller resumes on its own executor with the result. The
// body uses this object, so the supervisor has to outlive the call. The other public methods work
// the same way.
asio::awaitable<support::Result<AgentConnection>> AgentSupervisor::start() {
  co_return co_await asio::co_spawn(shared_->strand, start_here(), asio::use_awaitable);
}

asio::awaitable<support::Result<void>> AgentSupervisor::stop() {
  co_return co_await asio::co_spawn(shared_->strand, stop_here(), asio::use_awaitable);
}

asio::awaitable<support::Result<AgentConnection>> AgentSupervisor::restart() {
  co_return co_await asio::co_spawn(shared_->strand, restart_here(), asio::use_awaitable);
}

asio::awaitable<AgentStatus> AgentSupervisor::status() {
  co_return co_await asio::co_spawn(shared_->strand, status_here(), asio::use_awaitable);
}

asio::awaitable<std::optional<AgentConnection>> AgentSupervisor::current_connection() {
  co_return co_await asio::co_spawn(shared_->strand, current_connection_here(),
                                    asio::use_awaitable);
}

asio::awaitable<support::Result<std::string>> AgentSupervisor::transport_address(
    std::string address, std::optional<std::string> certificate_pem, bool local) {
  co_return co_await asio::co_spawn(
      shared_->strand,
      transport_address_here(std::move(address), std::move(certificate_pem), local),
      asio::use_awaitable);
}

// Asking for a start while the owned Agent runs is no error: it is registered again and its
// connection returned, with no new status. The lock is held through the whole launch, so a second
// caller waits and then finds the Agent running.
asio::awaitable<support::Result<AgentConnection>> AgentSupervisor::start_here() {
  auto& s = *shared_;
  auto guard = co_await s.hold();
  if (s.process) {
    auto exited = s.process->child.try_exit_status();
    if (!exited)
      co_return support::fail(
          context::prefixed("Could not inspect the local Agent: ", std::move(exited).error()));
    if (!*exited) {
      s.register_local(s.process->connection);
      co_return s.process->connection;
    }
    // The child ended before the watch noticed. It is reaped without a failed status, and the
    // launch below replaces it.
    end_exited(s.process->child);
    s.process.reset();
  }
  // An attached Agent is not reused as it stands; each start goes through discovery again and so
  // finds out whether it is still there.
  s.attached.reset();
  // Address checks begun against the previous Agent now find a changed number and are refused.
  ++s.generation;
  s.set_status(starting_status());

  auto launched = co_await s.launch();
  if (!launched) {
    s.fail_start(launched.error().message);
    co_return unexpected(std::move(launched).error());
  }
  if (launched->process) {
    auto record = std::move(launched->process);
    s.last_ready = AttachedAgent{record->connection, record->database_path};
    s.set_status(ready_status(*s.last_ready, true));
    // Copied for the hook and the caller, because the record itself moves into the shared state on
    // the next line.
    AgentConnection connection = record->connection;
    s.process = std::move(record);
    // The watch sleeps first and then needs the lock, so it cannot see the state before this start
    // is finished.
    asio::co_spawn(s.strand, watch_child(shared_), asio::detached);
    s.register_local(connection);
    co_return connection;
  }
  // Copied before the move below empties launched.
  s.last_ready = *launched->attached;
  s.set_status(ready_status(*s.last_ready, false));
  s.attached = std::move(launched->attached);
  s.register_local(s.attached->connection);
  co_return s.attached->connection;
}

// Stops only an owned Agent. An attached one is merely forgotten and goes on running under its
// owner, yet the status here becomes stopped.
asio::awaitable<support::Result<void>> AgentSupervisor::stop_here() {
  auto& s = *shared_;
  auto guard = co_await s.hold();
  ++s.generation;
  s.attached.reset();
  // Without this, current_connection would go on offering the stopped Agent.
  s.last_ready.reset();
  // Taken out of the shared state before the wait, so the supervisor owns nothing whichever way
  // the stop ends.
  auto record = std::move(s.process);
  if (!record) {
    s.set_status(stopped_status());
    co_return support::Result<void>();
  }
  auto stopped = co_await s.stop_process(*record);
  // Settled while record still exists, as the failure status needs its connection and path.
  AgentStatus next =
      stopped ? stopped_status()
              : failed_status(record->connection, record->database_path, stopped.error().message);
  record.reset();
  s.set_status(std::move(next));
  co_return stopped;
}

// For an owned Agent that restarts well, the statuses sent are restarting, stopped, starting and
// ready, in that order.
asio::awaitable<support::Result<AgentConnection>> AgentSupervisor::restart_here() {
  {
    // This block ends before stop() is called, because stop() and start() take the lock themselves
    // and would otherwise wait for it forever. Another call can slip in between them; if that is a
    // start, the one below returns the Agent it finds running.
    auto& s = *shared_;
    auto guard = co_await s.hold();
    if (s.attached) {
      co_return support::fail(
          "supervisor.managed_elsewhere",
          "This Agent is managed outside this Desktop. Restart it from its owner.");
    }
    s.set_status(restarting_status(s.process != nullptr));
  }
  auto stopped = co_await stop();
  if (!stopped) co_return unexpected(std::move(stopped).error());
  co_return co_await start();
}

asio::awaitable<AgentStatus> AgentSupervisor::status_here() {
  auto& s = *shared_;
  auto guard = co_await s.hold();
  if (s.process) {
    AgentProcess& record = *s.process;
    // Does the work of the watch early, so an exit in the middle of an interval is not reported as
    // ready. If the child cannot be inspected, the last status stands.
    auto exited = record.child.try_exit_status();
    if (exited && *exited) {
      end_exited(record.child);
      // Assigned directly rather than through set_status, since the hook is called below in any
      // case and would otherwise run twice.
      s.status = failed_status(record.connection, record.database_path,
                               "The local Agent exited unexpectedly (" + (*exited)->text() + ").");
      s.process.reset();
    }
  }
  AgentStatus current = s.status ? *s.status : stopped_status();
  if (s.hooks.emit) s.hooks.emit(current);
  co_return current;
}

// Returns a connection only if its address can be confirmed at this moment; any refusal becomes an
// empty result without a reason.
asio::awaitable<std::optional<AgentConnection>> AgentSupervisor::current_connection_here() {
  std::optional<AgentConnection> connection;
  {
    // Released before transport_address is called, because that takes the same lock.
    auto guard = co_await shared_->hold();
    connection = shared_->current_connection();
  }
  if (!connection) co_return std::nullopt;
  auto address = co_await transport_address(connection->address, connection->cert_pem, true);
  if (!address) co_return std::nullopt;
  connection->address = std::move(*address);
  co_return connection;
}

// A remote address is returned unchanged. A local one must be on loopback and come with the
// certificate of the last ready Agent; then the record kept beside its database is read to confirm
// the address.
asio::awaitable<support::Result<std::string>> AgentSupervisor::transport_address_here(
    std::string address, std::optional<std::string> certificate_pem, bool local) {
  auto unavailable = [] {
    return support::fail("supervisor.local_agent_unavailable", std::string(kEndpointUnavailable));
  };
  if (!local) co_return address;
  auto parsed = support::net::parse_socket_address(address);
  if (!parsed || !parsed->is_loopback() || parsed->port == 0) co_return unavailable();
  if (!certificate_pem) co_return unavailable();
  auto fingerprint = certificate_fingerprint(*certificate_pem);
  if (!fingerprint) co_return unavailable();

  auto& s = *shared_;
  std::uint64_t generation = 0;
  std::string database_path;
  {
    // Takes what the read needs and lets the lock go, so a slow disk does not hold up other calls.
    auto guard = co_await s.hold();
    if (!s.last_ready || s.last_ready->connection.fingerprint != *fingerprint) {
      co_return unavailable();
    }
    generation = s.generation;
    database_path = s.last_ready->database_path;
  }
  // Named, not made inside the co_await: g++ 12 would destroy such a closure twice.
  auto read_record = [database_path, fingerprint = *fingerprint, address] {
    return local_transport_address(database_path, fingerprint, address);
  };
  support::Result<std::string> confirmed = unavailable();
  try {
    confirmed = co_await support::async::offload(s.hooks.blocking, std::move(read_record));
  } catch (const std::exception&) {
    co_return unavailable();
  }
  if (!confirmed) co_return confirmed;
  auto guard = co_await s.hold();
  // The Agent may have been stopped or replaced during the read. If the number was 4 before and a
  // stop has made it 5, the answer belongs to the old Agent and is thrown away.
  if (s.generation != generation) co_return unavailable();
  co_return confirmed;
}

}  // namespace orbivel_desktop::supervisor
