// A test-only agent that is meant to be killed: it opens the store in <directory>, starts one
// session's runtime on the fake adapter, starts a turn during which the adapter asks for an
// approval and a question and never ends the turn, prints "waiting" once both are pending in the
// store, and then waits for ever. The recovery test kills it there with SIGKILL.
//
// Usage: interrupted_agent <directory> <fake adapter>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "adapter_protocol/item.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "harness/shared_bridge.hpp"
#include "runtime/fake_script.hpp"
#include "store/schema.hpp"
#include "store/session_rows.hpp"

namespace {

namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;
using namespace orbivel_agent;
using namespace orbivel_agent::harness::runtime::testing;

// Reports on stderr and returns 1, so main can report and leave in one return statement. Standard
// output stays reserved for the "waiting" line.
int fail(const std::string& message) {
  std::fprintf(stderr, "interrupted_agent: %s\n", message.c_str());
  return 1;
}

// Both of the turn's requests pending: their items were stored before they were published.
bool both_pending(asio::io_context& io, support::async::BroadcastReceiver<rpc::Envelope>& events) {
  // Counts pending events, not distinct ids: the approval and the question each add one, and the
  // loop ends at 2.
  int pending = 0;
  while (pending < 2) {
    // The receive runs on io while this thread blocks on the future, so other threads must already
    // be running io or the wait would never end.
    auto next = asio::co_spawn(io, events.receive(), asio::use_future).get();
    if (!next) {
      // A lagged receiver has missed events but can go on receiving. Any other error ends the
      // wait, and main then fails instead of printing "waiting".
      if (next.error().kind == support::async::BroadcastError::Kind::lagged) continue;
      return false;
    }
    // Anything but an event is passed over, since the std::get below would throw on another
    // alternative.
    if (!next->body || !std::holds_alternative<rpc::Event>(*next->body)) continue;
    auto item = adapter_protocol::item::read_item_text(std::get<rpc::Event>(*next->body).payload);
    // The condition is added as 0 or 1, so a payload that is not an item, or an item in another
    // state, leaves the count alone.
    pending += item && item->status == adapter_protocol::item::ItemStatus::pending;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: interrupted_agent <directory> <fake adapter>");
  const std::filesystem::path directory = argv[1];
  // Database and attachments both live under the given directory, so whoever started this process
  // can open what it leaves behind.
  auto opened = store::schema::open_with_attachment_root((directory / "agent.sqlite").string(),
                                                         directory / "attachments");
  if (!opened) return fail(display(opened.error()));
  // The row is saved under the same id that the runtime and the turn.start command use below.
  if (!store::save_session_meta(*opened, "session-1", "W", "fake", "Title")) {
    return fail("cannot save the session");
  }

  // The "before" steps send the two requests, and "silent" stands where a result would be, so the
  // turn stays open.
  json::Value turn =
      object({{"before", array({adapter_asks("request_approval", "a1",
                                             object({{"toolCallId", "call-1"},
                                                     {"title", "Run ls"},
                                                     {"options", array({"allow_once", "deny"})}})),
                                adapter_asks("request_question", "q1",
                                             object({{"prompt", "Which?"},
                                                     {"options", array({"a", "b"})},
                                                     {"multiple", false},
                                                     {"allowCustom", true}}))})},
              {"silent", true}});
  const auto script = directory / "script.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the adapter is started with its path.
  std::ofstream(script) << json::to_text(adapter_script(std::move(turn)));

  asio::io_context io;
  // Without the guard, io.run() would return as soon as it found no work, and both threads could
  // end before the bridge is spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  asio::thread_pool blocking(2);

  harness::HarnessSettings settings;
  harness::AdapterConfig adapter;
  adapter.program = argv[2];
  adapter.args = {script.string()};
  adapter.working_directory = directory.string();
  auto bridge =
      harness::SharedBridge::spawn_managed(io.get_executor(), adapter, {}, nullptr, settings);
  if (!bridge) return fail(bridge.error().message);

  harness::HarnessConfig config;
  config.harness = "fake";
  config.default_workspace = directory.string();
  config.ready = true;
  auto runtime = harness::runtime::HarnessRuntime::start({.session_id = "session-1",
                                                          .store = *opened,
                                                          .config = std::move(config),
                                                          .bridge = *bridge,
                                                          .diagnostics = std::nullopt,
                                                          .prepared = std::nullopt,
                                                          .executor = io.get_executor(),
                                                          .blocking = blocking.get_executor(),
                                                          .settings = settings});
  if (!runtime) return fail(display(runtime.error()));
  // Subscribed before the turn starts, so neither pending item can be published unseen.
  auto events = (*runtime)->subscribe();
  auto ack = (*runtime)->handle_command(
      harness::runtime::RuntimeCommand::turn_start, "device-1",
      rpc::Command{"c1", "turn.start", R"({"input":[{"text":"x"}]})", "session-1"});
  // Accepted only says that the turn was admitted; the adapter's requests come later, hence the
  // wait that follows.
  if (ack.status != rpc::ReplyStatus::Accepted) return fail("turn.start was not accepted");
  if (!both_pending(io, events)) return fail("the runtime stopped publishing");

  std::puts("waiting");
  // Standard output is fully buffered when it is a pipe, so without the flush the reader might
  // never see the line.
  std::fflush(stdout);
  // pause() returns after a handled signal, so it is called again each time. Since main never
  // returns, nothing is torn down and the turn stays open in the store.
  for (;;) ::pause();
}
