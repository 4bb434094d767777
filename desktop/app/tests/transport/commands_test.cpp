// The socket and transfer commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <future>

#include "main/transport_commands.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::main {
namespace {

namespace json = support::json;

// Each case sends one command and compares its single answer, written as text so that successes
// and errors fit the same table.
TEST(TransportCommands, AnswerThroughTheDispatcher) {
  shell::App app(shell::AppSettings{"app.orbivel.TransportCommandsTest"});
  Dispatcher dispatcher(app);
  register_transport_commands(dispatcher, transport::Transport::make(app.executor(), {}, {}));
  struct Case {
    std::string command;
    json::Object args;
    std::string answer;  // "ok:<json>" or "error:<json>"
  };
  // Names no socket, and the expected answer is the one for a closed connection even though the
  // method is PATCH.
  const json::Object request{{"transferId", "t"},
                             {"address", "127.0.0.1:1"},
                             {"method", "PATCH"},
                             {"path", "/v1/sessions/s"},
                             {"token", "x"},
                             {"deviceId", "d"},
                             {"headers", json::Object{}},
                             {"body", json::Array{}},
                             {"progress", 2}};
  // For an unknown id, sending is an error while closing and cancelling answer null, so the page
  // can repeat those freely. Opening answers null too, though the test runs no agent at that
  // address.
  const Case cases[] = {
      {"desktop_socket_send",
       {{"id", "none"}, {"data", json::Array{1}}},
       R"(error:"Agent connection is closed")"},
      {"desktop_socket_close", {{"id", "none"}}, "ok:null"},
      {"desktop_agent_http_cancel", {{"transferId", "none"}}, "ok:null"},
      {"desktop_agent_http_request", request, R"(error:"The attachment's connection has closed.")"},
      {"desktop_socket_open", {{"id", "s"}, {"address", "127.0.0.1:1"}, {"events", 1}}, "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The answer may arrive after dispatch() returns, so a promise carries it back. A second
    // answer would make set_value throw.
    std::promise<Result> answered;
    auto future = answered.get_future();
    shell::Invocation call;
    call.command = c.command;
    call.args = c.args;
    call.window = "main";
    ASSERT_TRUE(dispatcher.dispatch(call, [&](Result r) { answered.set_value(std::move(r)); }));
    // A command that never answers fails here after a minute instead of blocking in get().
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Result result = future.get();
    // A success already holds JSON text, while an error message is plain and gets encoded, which
    // is why the expected errors carry quotes.
    EXPECT_EQ(result
                  ? "ok:" + *result
                  : "error:" + support::json::to_text(support::json::Value(result.error().message)),
              c.answer);
  }
}

}  // namespace
}  // namespace orbivel_desktop::main
