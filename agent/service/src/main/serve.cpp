#include "main/serve.hpp"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "coordinator/executors.hpp"
#include "data_directory/build.hpp"
#include "data_directory/network_settings.hpp"
#include "data_directory/paths.hpp"
#include "diagnostics/recorder.hpp"
#include "instance/lease.hpp"
#include "lan/account_http.hpp"
#include "main/agent.hpp"
#include "main/bridge_recorder.hpp"
#include "main/control_input.hpp"
#include "main/protocol_records.hpp"
#include "managed_adapters/managed_adapters.hpp"
#include "orbivel/build_info.hpp"
#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "orbivel_diagnostics_http/server.hpp"
#include "store/schema.hpp"
#include "support/encoding/utf8.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent {
namespace {

namespace asio = boost::asio;

// The first reason to stop wins; later ones change nothing. A signal that comes during start-up
// is kept here, so the wait that follows the "ready" line ends at once.
class StopReason {
 public:
  void set(support::Expected<void, Error> outcome) {
    support::MutexLock lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }
  support::Expected<void, Error> wait() {
    support::MutexLock lock(mutex_);
    mutex_.wait(changed_, [this]() SUPPORT_REQUIRES(mutex_) { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  support::Mutex mutex_;  // a leaf lock (support/lock_order.hpp)
  std::condition_variable changed_;
  std::optional<support::Expected<void, Error>> outcome_ SUPPORT_GUARDED_BY(mutex_);
};

// The processors this process may run on: its affinity mask, which a container or `taskset` may
// make smaller than the machine. More I/O threads than that only hand work to each other.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

// Every thread of a serving agent: I/O threads for sockets, timers, signals and adapter pipes, a
// pool for the connections' blocking work (SQLite, files), and the coordinator's pools
// (coordinator/executors.hpp). Stopped and joined last, after everything that runs on them is
// gone.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    const unsigned count = std::max(2u, usable_processors());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    blocking_.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor blocking() { return blocking_.get_executor(); }
  coordinator::CoordinatorExecutors coordinator() {
    return coordinator_.executors(io_.get_executor());
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{4};
  // Joined after the I/O threads: what its work hands back to them is dropped with the context.
  coordinator::CoordinatorPools coordinator_;
  std::vector<std::thread> threads_;
};

// Interrupt and terminate, registered before anything else so that neither ends the process
// while the agent holds its lease; from then on each only asks for the orderly shutdown.
support::Expected<std::shared_ptr<asio::signal_set>, Error> shutdown_signal(
    asio::io_context& io, const std::shared_ptr<StopReason>& stop) {
  auto signals = std::make_shared<asio::signal_set>(io);
  boost::system::error_code code;
  signals->add(SIGINT, code);
  if (!code) signals->add(SIGTERM, code);
  if (code) return support::unexpected(system_error(code));
  signals->async_wait([stop](const boost::system::error_code& error, int) {
    if (!error) stop->set({});
  });
  return signals;
}

instance::Record ready_record(const data_directory::Paths& paths, const AssembledAgent& agent) {
  instance::Record record;
  record.event = "ready";
  record.configuration = std::string(build::kConfiguration);
  record.environment = std::string(build::kEnvironment);
  record.data_dir = paths.data_dir.string();
  record.database_path = paths.database.string();
  record.local_addr = agent.local_addr;
  record.listen_addr = agent.listen_addr.to_string();
  record.lan_addresses = agent.lan_addresses;
  record.persistent_identity = true;
  record.owner_token = agent.owner_token;
  record.pairing = agent.pairing;
  return record;
}

support::Expected<void, Error> write_record(const instance::Record& record) {
  auto line = instance::encode(record);
  SUPPORT_RETURN_IF_ERROR(line);
  return write_protocol_line(*line);
}

// Starts the control reader once the agent is ready, so standard input is read only then.
void watch_control_input(asio::io_context& io, const std::shared_ptr<StopReason>& stop) {
  auto receiver = control_input(io.get_executor());
  if (!receiver) {
    stop->set(support::unexpected(receiver.error()));
    return;
  }
  asio::co_spawn(
      io,
      [stop, receiver = std::move(*receiver)]() mutable -> asio::awaitable<void> {
        auto result = co_await receiver.receive();
        if (!result) {
          stop->set(support::unexpected(Error("Control input ended without a result")));
        } else {
          stop->set(std::move(*result));
        }
      },
      asio::detached);
}

}  // namespace

support::Expected<void, RunError> run_serve(const ServeCommand& command) {
  Runtime runtime;
  auto stop = std::make_shared<StopReason>();
  auto signals = shutdown_signal(runtime.io(), stop);
  SUPPORT_RETURN_IF_ERROR(signals);

  auto paths = data_directory::Paths::resolve();
  SUPPORT_RETURN_IF_ERROR(paths);
  auto created = paths->create();
  SUPPORT_RETURN_IF_ERROR(created);

  // On a strand: the lease's time limit cancels the attempts from wherever it runs out, which is
  // safe only while nothing of the attempts runs on another of the I/O threads.
  auto acquired =
      asio::co_spawn(asio::make_strand(runtime.io()),
                     instance::acquire_with_timeout(*paths, command.reuse), asio::use_future)
          .get();
  SUPPORT_RETURN_IF_ERROR(acquired);
  if (auto* running = std::get_if<instance::Record>(&*acquired)) {
    running->event = "attached";
    auto written = write_record(*running);
    SUPPORT_RETURN_IF_ERROR(written);
    return {};
  }
  auto lease = std::move(std::get<instance::Lease>(*acquired));

  auto settings = data_directory::NetworkSettings::load(paths->data_dir);
  SUPPORT_RETURN_IF_ERROR(settings);
  if (command.addr) {
    auto replaced = settings->set_address(*command.addr);
    SUPPORT_RETURN_IF_ERROR(replaced);
  }

  // Without a debug address there is no recorder, and nothing below records anything.
  std::optional<orbivel_diagnostics_http::DebugServer> debug_server;
  std::shared_ptr<BridgeRecorder> bridge_recorder;
  std::optional<diagnostics::Recorder> recorder;
  if (command.debug_address) {
    recorder.emplace();
    bridge_recorder = std::make_shared<BridgeRecorder>(*recorder);
    auto started =
        orbivel_diagnostics_http::start(*command.debug_address, diagnostics::Component::Agent,
                                        orbivel::build_info::kVersion, *recorder);
    if (!started) return support::unexpected(Error(std::move(started.error().message)));
    debug_server.emplace(std::move(*started));
    const std::string line = "orbivel: debug endpoint " + debug_server->base_url() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  const std::string database = paths->database.string();
  if (!support::encoding::is_valid_utf8(database)) {
    return support::unexpected(Error("Agent database path must be UTF-8"));
  }
  auto store = store::schema::open_with_attachment_root(database, paths->attachments);
  if (!store) return support::unexpected(Error(store.error().message));

  auto catalog = orbivel_adapter_manager::catalog::Catalog::parse(
      orbivel_adapter_manager::catalog::builtin_catalog_text());
  SUPPORT_RETURN_IF_ERROR(catalog);

  managed_adapters::Settings adapter_settings;
  // Opening reads the adapter store and its catalog cache: blocking work, kept off the I/O
  // threads.
  auto opened = asio::co_spawn(
                    runtime.blocking(),
                    [&]() -> asio::awaitable<managed_adapters::ManagedAdapters::Opened> {
                      co_return managed_adapters::ManagedAdapters::open_remote(
                          paths->adapters, std::move(*catalog),
                          command.catalog_base_url.value_or(
                              std::string(orbivel::build_info::kCatalogBaseUrl)) +
                              "/catalog/v2/catalog",
                          adapter_settings);
                    },
                    asio::use_future)
                    .get();
  SUPPORT_RETURN_IF_ERROR(opened);
  // However the run ends, the installed-adapter owner's background work (its first catalog
  // refresh, an install under way) is awaited before it returns.
  struct ShutDownAdapters {
    std::shared_ptr<managed_adapters::ManagedAdapters> owner;
    ~ShutDownAdapters() { owner->shut_down(); }
  } adapters{*opened};

  auto bound = assemble_agent(
      {.listen_address = settings->listen_address,
       .identity_path = paths->data_dir / "agent.identity.json",
       .store = std::move(*store),
       .managed_adapters = *opened,
       .recorder = bridge_recorder,
       .coordinator = runtime.coordinator(),
       .blocking = runtime.blocking(),
       .owner_api = std::make_shared<lan::account_http::Routes>(),
       .control_plane_url = command.control_plane_url.value_or(ORBIVEL_CONTROL_PLANE_URL)});
  SUPPORT_RETURN_IF_ERROR(bound);
  auto agent = std::move(*bound);
  if (recorder) agent.coordinator->attach_diagnostics(*recorder);
  agent.coordinator->start_runtime_cleanup();

  // From here on a failure still takes everything down in order before it is reported.
  support::Expected<void, Error> outcome;
  std::thread listener_watch;
  const auto record = ready_record(*paths, agent);
  if (auto saved = settings->save(paths->data_dir); !saved) {
    outcome = support::unexpected(saved.error());
  } else if (auto published = lease.publish(record); !published) {
    outcome = support::unexpected(published.error());
  } else if (auto written = write_record(record); !written) {
    outcome = support::unexpected(written.error());
  } else {
    if (command.managed) watch_control_input(runtime.io(), stop);
    // Joined below, once the accept loop has ended: then its report changes nothing.
    listener_watch = std::thread([accept_loop = agent.accept_loop, stop] {
      accept_loop.wait();
      stop->set(support::unexpected(Error("Agent listener stopped unexpectedly")));
    });
    outcome = stop->wait();
  }

  agent.coordinator->begin_shutdown();
  agent.stop.send(true);
  agent.accept_loop.wait();
  if (listener_watch.joinable()) listener_watch.join();
  agent.coordinator->shutdown();
  debug_server.reset();
  SUPPORT_RETURN_IF_ERROR(outcome);
  return {};
}

}  // namespace orbivel_agent
