/*
 * Checks what the bridge client reports to its diagnostics recorder. A recorder that turns its
 * calls into text lines stands in for the real one, so a test can compare a whole sequence at
 * once, order included. One test feeds it the adapter's standard error up to the exit; the other
 * follows requests from start to outcome and shows which of them are tied to a session, noted as
 * plain events or left out.
 */
#include "harness/diagnostics.hpp"

#include <mutex>

#include "fake_adapter_fixture.hpp"
#include "harness/bridge_client.hpp"
#include "support/async/oneshot.hpp"

namespace orbivel_agent::harness {
namespace {

using boost::asio::awaitable;
using testing::array;
using testing::object;
namespace json = support::json;

// Writes down every call as one line of text.
class RecordingDiagnostics : public BridgeDiagnostics {
 public:
  // Refuses empty text and text with a space, which gives the tests an easy unsafe identifier:
  // "ps-1" passes, "bad id" does not.
  std::optional<std::string> safe_identifier(std::string_view text) override {
    if (text.empty() || text.find(' ') != std::string_view::npos) return std::nullopt;
    return std::string(text);
  }
  void adapter_stderr_line(std::string_view line, std::uint32_t) override {
    // Long lines are noted by length, so 1024 letters become "stderr 1024 bytes" and the expected
    // list stays readable.
    note("stderr " +
         (line.size() > 40 ? std::to_string(line.size()) + " bytes" : std::string(line)));
  }
  void adapter_exited(std::uint32_t pid) override {
    // Noted before the signal is sent, so a test woken by it finds the exit in the notes.
    note("exited " + std::to_string(pid));
    exited_tx.send(true);
  }
  void event(std::string_view kind, std::string_view request_id, std::string_view state,
             std::optional<std::string_view> failure) override {
    note("event " + std::string(kind) + " " + std::string(request_id) + " " + std::string(state) +
         (failure ? " " + std::string(*failure) : ""));
  }
  std::uint64_t operation_started(std::string_view session, std::optional<std::string_view> turn,
                                  std::string_view request_id, std::string_view state,
                                  std::string_view kind) override {
    note("start " + std::string(session) + " " + std::string(turn.value_or("-")) + " " +
         std::string(request_id) + " " + std::string(state) + " " + std::string(kind));
    // A fixed number that the client has to hand back: "state 9" and "delivered 9" show that later
    // calls carry the value returned here.
    return 9;
  }
  void operation_state(std::uint64_t op, std::string_view state) override {
    note("state " + std::to_string(op) + " " + std::string(state));
  }
  void operation_delivered(std::uint64_t op, std::string_view kind,
                           std::string_view state) override {
    note("delivered " + std::to_string(op) + " " + std::string(kind) + " " + std::string(state));
  }
  void operation_failed(std::uint64_t op, std::string_view failure) override {
    note("failed " + std::to_string(op) + " " + std::string(failure));
  }

  std::vector<std::string> take() {
    // The same lock guards note(), so the notes can be taken while the client may still be
    // reporting from elsewhere.
    std::lock_guard lock(mutex);
    return std::move(notes);
  }

  support::async::OneshotSender<bool> exited_tx;

 private:
  void note(std::string text) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(text));
  }
  std::mutex mutex;
  std::vector<std::string> notes;
};

class DiagnosticsTest : public testing::FakeAdapterTest {};

TEST_F(DiagnosticsTest, StandardErrorLinesUpToTheLimitReachTheRecorder) {
  auto recorder = std::make_shared<RecordingDiagnostics>();
  auto [exited_tx, exited_rx] = support::async::make_oneshot<bool>();
  recorder->exited_tx = std::move(exited_tx);
  // The limit is 1024 bytes and a carriage return counts towards it, although it is removed from
  // the text. The 1025 b's are dropped, 1023 c's plus the return just fit, and 1024 d's plus the
  // return make 1025 and are dropped. The tail without a line feed is not reported.
  const std::string text = "ORBIVEL_DEBUG_ENDPOINT_V1 {}\n" + std::string(1024, 'a') + "\n" +
                           std::string(1025, 'b') + "\n" + std::string(1023, 'c') + "\r\n" +
                           std::string(1024, 'd') + "\r\nshort\r\nunfinished";
  AdapterConfig config =
      fake(object({{"on_start", array({object({{"do", "stderr"}, {"text", text}}),
                                       object({{"do", "exit"}, {"code", 0}})})}}));
  // Set in the config, not attached later, because the fake writes to standard error as soon as it
  // starts.
  config.diagnostics = recorder;
  auto client = BridgeClient::spawn_with_environment(io.get_executor(), config, {}, settings);
  ASSERT_TRUE(client);
  // Waits for the exit, which is reported after the last line, so the notes are complete when they
  // are taken.
  run([&exited_rx = exited_rx]() -> awaitable<void> { (void)co_await exited_rx.receive(); }());
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"stderr ORBIVEL_DEBUG_ENDPOINT_V1 {}", "stderr 1024 bytes",
                                      "stderr 1023 bytes", "stderr short",
                                      "exited " + std::to_string((*client)->pid())}));
}

TEST_F(DiagnosticsTest, RequestsAreRecordedButSignInTrafficIsNot) {
  auto client = spawn(object({{"methods", object({{"refused", object({{"error", nullptr}})}})}}));
  auto recorder = std::make_shared<RecordingDiagnostics>();
  client->attach_diagnostics(recorder);
  const json::Value with_turn = object({{"providerSessionId", "ps-1"}, {"turnId", "t-1"}});
  // The session is fine but the turn is not: the request is still recorded under its session, with
  // "-" for the turn.
  const json::Value unsafe_turn = object({{"providerSessionId", "ps-1"}, {"turnId", "bad id"}});
  // Without a usable session there is no operation to start, so the request appears only as plain
  // events.
  const json::Value unsafe_session = object({{"providerSessionId", "bad id"}});
  run([&]() -> awaitable<void> {
    (void)co_await client->request("start_turn", with_turn);
    (void)co_await client->request("cancel_turn", unsafe_turn);
    (void)co_await client->request("health", unsafe_session);
    (void)co_await client->request("refused", json::Object{});
    (void)co_await client->request("auth_status", with_turn);
    // The last request is made on a closed client: it still takes an id and notes its start, and
    // the expected list ends there.
    client->fail_transport();
    (void)co_await client->request("health", json::Object{});
  }());
  // The ids show the gap: auth_status took "5" and left no note, though its params hold the same
  // valid session and turn as the first request, so its method is what keeps it out. The request
  // "refused" got a null error and is noted as provider_unavailable, not with the adapter's text.
  EXPECT_EQ(
      recorder->take(),
      (std::vector<std::string>{
          "start ps-1 t-1 1 writing bridge_request_started", "state 9 waiting_for_provider",
          "delivered 9 bridge_request_completed completed",
          "start ps-1 - 2 writing bridge_request_started", "state 9 waiting_for_provider",
          "delivered 9 bridge_request_completed completed",
          "event bridge_request_started 3 writing", "event bridge_request_completed 3 completed",
          "event bridge_request_started 4 writing",
          "event bridge_request_failed 4 failed provider_unavailable",
          "event bridge_request_started 6 writing"}));
}

}  // namespace
}  // namespace orbivel_agent::harness
