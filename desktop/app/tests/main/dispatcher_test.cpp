// The dispatcher without windows: names, argument checks before any body, and bodies that are
// not there yet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>

#include "main/dispatcher.hpp"
#include "shell/app.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace json = support::json;

namespace {

// Hands calls straight to the command dispatcher and reads the answers through callbacks and
// futures. The fixture gives the table's commands bodies that only count their runs, so a refusal
// can be shown to come before the body. The helpers build a correct argument set from a command's
// spec, which the tests then spoil one key at a time. Tests that look at what a body receives set
// up a dispatcher of their own on the same app. Async answers come from a runtime thread, so the
// waits for them have a time limit.
json::Value valid_value(main::ArgKind kind) {
  using K = main::ArgKind;
  switch (kind) {
    case K::string:
      return "text";
    case K::boolean:
      return true;
    case K::optional_string:
      return "text";
    case K::optional_boolean:
      return false;
    case K::paths:
      return json::Array{"/tmp/a"};
    case K::bytes:
      // 0 and 255 are the two ends of the accepted range, so an off-by-one in the check would
      // refuse this value.
      return json::Array{0, 255};
    case K::headers:
      return json::Object{{"accept", "*/*"}};
    case K::channel:
      return 7;
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // later. This return only serves a value outside the cases above.
  return nullptr;
}

// A value of another kind, and the problem the shell names for it.
std::pair<json::Value, std::string> wrong_value(main::ArgKind kind) {
  using K = main::ArgKind;
  // Several of these are near misses: the text "true" for a boolean, for example, must not be
  // converted. The texts have to match the dispatcher's messages exactly, since the tests compare
  // whole messages.
  switch (kind) {
    case K::string:
      return {1, "expected a string"};
    case K::boolean:
      return {"true", "expected a boolean"};
    case K::optional_string:
      return {true, "expected a string or null"};
    case K::optional_boolean:
      return {"false", "expected a boolean or null"};
    case K::paths:
      // A good element comes before the bad one, so a check that looked at the first element alone
      // would miss it.
      return {json::Array{"/a", 1}, "expected an array of path strings"};
    case K::bytes:
      // 256 is the first integer that no longer fits a byte.
      return {json::Array{1, 256}, "expected an array of integers from 0 to 255"};
    case K::headers:
      return {json::Object{{"accept", 1}}, "expected an object of strings"};
    case K::channel:
      return {-1, "expected a channel id"};
  }
  return {};
}

// These two kinds may be left out or null; a missing or null value of another kind is an error.
bool optional(main::ArgKind kind) {
  return kind == main::ArgKind::optional_string || kind == main::ArgKind::optional_boolean;
}

json::Object valid_args(const main::CommandSpec& spec) {
  json::Object args;
  // Optional keys are filled in too. With the whole set correct, spoiling one key leaves just one
  // possible error for the message to name.
  for (const auto& arg : spec.args) args.insert_or_assign(arg.key, valid_value(arg.kind));
  return args;
}

// The app is never started, so no window exists. dispatcher_ is built from app_ and must stay
// declared after it: members are built in order and destroyed in reverse, so the app outlives its
// dispatcher.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app_(shell::AppSettings{"app.orbivel.DispatcherTest"}), dispatcher_(app_) {
    for (const auto& spec : main::commands()) {
      std::string name(spec.name);
      // The table says how a command runs, and the body must be registered the matching way. A
      // sync body borrows the call, while an async one takes it by value, because the coroutine
      // can go on after the caller has returned.
      if (spec.mode == main::Mode::sync) {
        dispatcher_.set_sync(name, [this, name](main::Call&) {
          ++runs_;
          return main::ok_null();
        });
      } else {
        dispatcher_.set_async(name,
                              [this, name](main::Call) -> boost::asio::awaitable<main::Result> {
                                ++runs_;
                                co_return main::ok_null();
                              });
      }
    }
  }

  // Answers a call whose arguments the dispatcher refuses: a sync command's at once, an async
  // one's from the runtime, where its arguments are read.
  std::optional<main::Result> call_now(std::string_view command, json::Value args) {
    // Shared with the callback, so the promise still exists if the answer comes after this
    // function has stopped waiting.
    auto answered = std::make_shared<std::promise<main::Result>>();
    auto answer = answered->get_future();
    shell::Invocation call;
    call.command = std::string(command);
    call.args = std::move(args);
    call.window = "main";
    if (!dispatcher_.dispatch(std::move(call),
                              [answered](main::Result r) { answered->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  shell::App app_;
  main::Dispatcher dispatcher_;
  // Atomic because async bodies count on runtime threads while the test reads the total.
  std::atomic<int> runs_ = 0;
};

TEST_F(DispatcherTest, TheTableHoldsEveryCommandOnceWithinTheNameLengths) {
  std::set<std::string_view> names;
  for (const auto& spec : main::commands()) {
    EXPECT_GE(spec.name.size(), 18u) << spec.name;
    // desktop_cancel_attachment_presentation has exactly 38 characters, so it sits on this limit.
    EXPECT_LE(spec.name.size(), 38u) << spec.name;
    // insert reports false when the name is already in the set, which catches a command listed
    // twice.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
  }
  // The exact count has to be changed together with the table whenever a command is added or
  // removed.
  EXPECT_EQ(names.size(), 53u);
}

TEST_F(DispatcherTest, NamesOutsideTheTableAreNotHandled) {
  for (const auto& spec : main::commands()) {
    // One added letter catches a lookup that accepts names merely starting with a command's name;
    // "desktop_window" below tries the reverse, a mere beginning of real names.
    EXPECT_FALSE(call_now(std::string(spec.name) + "s", json::Object{})) << spec.name;
  }
  EXPECT_FALSE(call_now("desktop_window", json::Object{}));
  EXPECT_FALSE(call_now("desktop_not_a_command_at_all", json::Object{}));
  EXPECT_EQ(runs_, 0);
}

// Every command: each key missing, each key of the wrong kind, and one key too many are
// refused with the shell's argument error, and no body runs.
TEST_F(DispatcherTest, EveryArgumentErrorIsRefusedBeforeTheBody) {
  int cases = 0;
  for (const auto& spec : main::commands()) {
    // Commands that need a raw body are refused for lacking one, so the per-key messages do not
    // apply to them.
    if (spec.raw_body) continue;
    const std::string name(spec.name);
    for (const auto& arg : spec.args) {
      if (!optional(arg.kind)) {
        json::Object args = valid_args(spec);
        args.erase(arg.key);
        auto answer = call_now(name, args);
        ASSERT_TRUE(answer && !*answer) << name << " without " << arg.key;
        EXPECT_EQ(answer->error().code, "invalid_arguments");
        EXPECT_EQ(answer->error().message,
                  std::string("invalid args `" + std::string(arg.key) + "` for command `" + name +
                              "`: a value is required"));
        // The key comes back with null, which has to be refused like a missing one; here only the
        // refusal is checked, not its text.
        args.insert_or_assign(arg.key, nullptr);
        answer = call_now(name, args);
        ASSERT_TRUE(answer && !*answer) << name << " with null " << arg.key;
        ++cases;
      }
      auto [wrong, problem] = wrong_value(arg.kind);
      json::Object args = valid_args(spec);
      args.insert_or_assign(arg.key, wrong);
      auto answer = call_now(name, args);
      ASSERT_TRUE(answer && !*answer) << name << " with a wrong " << arg.key;
      EXPECT_EQ(answer->error().message, std::string("invalid args `" + std::string(arg.key) +
                                                     "` for command `" + name + "`: " + problem));
      // A required argument adds two cases, an optional one adds one, and the command itself adds
      // one more below. A command with two required arguments thus adds 2 + 2 + 1 = 5.
      ++cases;
    }
    json::Object args = valid_args(spec);
    args.insert_or_assign("unexpected", 1);
    auto answer = call_now(name, args);
    ASSERT_TRUE(answer && !*answer) << name << " with an extra key";
    EXPECT_EQ(answer->error().message, std::string("invalid args `unexpected` for command `" +
                                                   name + "`: the command takes no such key"));
    // The arguments must be an object; an array is refused even though it is valid JSON.
    answer = call_now(name, json::Array{});
    ASSERT_TRUE(answer && !*answer) << name << " with an array of arguments";
    ++cases;
  }
  // Without a lower limit the test would also pass if the table were empty and the loop checked
  // nothing.
  EXPECT_GT(cases, 100);
  EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, TheRawBodyCommandNeedsARawBody) {
  auto answer = call_now("desktop_present_attachment", json::Object{});
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().message,
            std::string("invalid args `body` for command "
                        "`desktop_present_attachment`: expected a raw body with "
                        "headers"));
  EXPECT_EQ(runs_, 0);
}

// The transfer command as a raw call: its arguments from the args header, its bytes as the body
// argument, and the same checks as the JSON form.
TEST_F(DispatcherTest, TheTransferCommandTakesItsBodyRawWithTheOtherArgumentsInTheHeader) {
  // A separate dispatcher, because this body has to record what it receives while the fixture's
  // bodies only count.
  main::Dispatcher dispatcher(app_);
  std::vector<std::uint8_t> body;
  std::string method;
  bool raw = false;
  dispatcher.set_async("desktop_agent_http_request",
                       [&](main::Call call) -> boost::asio::awaitable<main::Result> {
                         body = call.args.bytes("body");
                         method = call.args.string("method");
                         // The raw body stays on the call after its bytes are readable as an
                         // argument, so a body can tell a raw call from the JSON form.
                         raw = call.body.has_value();
                         co_return main::ok_null();
                       });
  const auto* spec = main::find_command("desktop_agent_http_request");
  ASSERT_NE(spec, nullptr);
  // A raw answer needs both a command that offers it and a call that came in raw. Taking a raw
  // body is not enough, as the attachment command shows.
  EXPECT_TRUE(main::raw_answer(*spec, true));
  EXPECT_FALSE(main::raw_answer(*spec, false));
  EXPECT_FALSE(main::raw_answer(*main::find_command("desktop_present_attachment"), true));

  auto call_raw = [&](json::Object args) {
    std::promise<main::Result> answered;
    auto future = answered.get_future();
    shell::Invocation call;
    call.command = "desktop_agent_http_request";
    call.window = "main";
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would end there and be empty.
    call.body = shell::RawBody{std::string("\0\xff\n", 3),
                               {{"content-type", "application/octet-stream"},
                                {"orbivel-args", json::to_text(json::Value(std::move(args)))}}};
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the answer.
    EXPECT_TRUE(dispatcher.dispatch(std::move(call),
                                    [&](main::Result r) { answered.set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  };
  json::Object args = valid_args(*spec);
  // The bytes travel as the call's body, so the key must not be in the header as well; the second
  // refused case below sends it there and gets the error for an unknown key.
  args.erase("body");
  auto answer = call_raw(args);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(raw);
  // "text" is what valid_value gives for a string, so the header's arguments did reach the body.
  EXPECT_EQ(method, "text");
  EXPECT_EQ(body, (std::vector<std::uint8_t>{0, 255, '\n'}));

  const struct {
    std::string key;
    json::Value value;  // null: left out
    std::string error;
  } refused[] = {
      {"method", nullptr,
       "invalid args `method` for command `desktop_agent_http_request`: "
       "a value is required"},
      {"body", json::Array{1},
       "invalid args `body` for command `desktop_agent_http_request`: "
       "the command takes no such key"},
      {"progress", "x",
       "invalid args `progress` for command `desktop_agent_http_request`: "
       "expected a channel id"},
  };
  // Each case changes a fresh copy of the accepted arguments, so one case's error cannot leak into
  // the next.
  for (const auto& c : refused) {
    json::Object changed = args;
    if (c.value.is_null()) {
      changed.erase(c.key);
    } else {
      changed.insert_or_assign(c.key, c.value);
    }
    answer = call_raw(changed);
    ASSERT_FALSE(answer) << c.key;
    EXPECT_EQ(answer.error().message, std::string(c.error));
  }
}

TEST_F(DispatcherTest, OptionalArgumentsReachTheBodyAbsentAndTheChannelIsRequired) {
  main::Dispatcher dispatcher(app_);
  std::atomic<bool> ran = false;
  // The starting values are the opposite of what is expected, so a body that never assigned them
  // would fail the checks below.
  std::optional<std::string> pem = "unset";
  std::optional<bool> local = true;
  bool channel_valid = true;
  dispatcher.set_async("desktop_socket_open",
                       [&](main::Call call) -> boost::asio::awaitable<main::Result> {
                         pem = call.args.optional_string("certificatePem");
                         local = call.args.optional_boolean("local");
                         channel_valid = call.args.take_channel("events").valid();
                         ran = true;
                         co_return main::ok_null();
                       });
  std::promise<void> answered;
  auto answered_future = answered.get_future();
  shell::Invocation call;
  call.command = "desktop_socket_open";
  // certificatePem is left out and local is null: both ways of giving no value must reach the body
  // as an empty optional.
  call.args =
      json::Object{{"id", "s1"}, {"address", "127.0.0.1:1"}, {"local", nullptr}, {"events", 3}};
  call.window = "main";
  // The call is copied and not moved in, because its command and window are used again for the
  // second half.
  ASSERT_TRUE(dispatcher.dispatch(call, [&](main::Result r) {
    EXPECT_TRUE(r);
    answered.set_value();
  }));
  ASSERT_EQ(answered_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(pem);
  EXPECT_FALSE(local);
  // No window of that label exists here, so the channel it got cannot deliver.
  EXPECT_FALSE(channel_valid);

  // Cleared so that the last check shows whether the refused call, now without events, ran the
  // body again.
  ran = false;
  call.args = json::Object{{"id", "s1"}, {"address", "127.0.0.1:1"}};
  auto refusal = std::make_shared<std::promise<main::Result>>();
  auto refused = refusal->get_future();
  ASSERT_TRUE(dispatcher.dispatch(call, [refusal](main::Result r) { refusal->set_value(r); }));
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const main::Result answer = refused.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            std::string("invalid args `events` for command `desktop_socket_open`: "
                        "a value is required"));
  EXPECT_FALSE(ran);
}

// A window's call brings its arguments as JSON text: read by whichever thread runs the command,
// with the same checks, and refused as a message when the text is not an object.
TEST_F(DispatcherTest, ArgumentsGivenAsTextAreReadWithTheSameChecks) {
  main::Dispatcher dispatcher(app_);
  std::vector<std::uint8_t> data;
  std::string name;
  // One async and one sync command, so the text is read both on a runtime thread and on the
  // calling one.
  dispatcher.set_async("desktop_socket_send",
                       [&](main::Call call) -> boost::asio::awaitable<main::Result> {
                         data = call.args.bytes("data");
                         co_return main::ok_null();
                       });
  dispatcher.set_sync("desktop_window_title", [&](main::Call& call) {
    name = call.args.string("name");
    return main::ok_null();
  });
  const struct {
    std::string command;
    std::string text;
    std::string error;  // empty: answered with null
  } cases[] = {
      {"desktop_socket_send", R"({"id":"s","data":[0,255,7]})", ""},
      {"desktop_window_title", R"({"name":"n","computerId":"c"})", ""},
      {"desktop_socket_send", R"({"id":"s","data":[256]})",
       "invalid args `data` for command `desktop_socket_send`: "
       "expected an array of integers from 0 to 255"},
      {"desktop_socket_send", "[1]", "Invalid command message"},
      {"desktop_window_title", R"({"name":"\ud800","computerId":"c"})", "Invalid command message"},
  };
  for (const auto& c : cases) {
    auto answered = std::make_shared<std::promise<main::Result>>();
    auto answer = answered->get_future();
    shell::Invocation call;
    call.command = c.command;
    call.args_text = c.text;
    call.window = "main";
    ASSERT_TRUE(dispatcher.dispatch(
        std::move(call), [answered](main::Result r) { answered->set_value(std::move(r)); }));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.text;
    const main::Result result = answer.get();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message, std::string(c.error)) << c.text;
    }
  }
  // Refused calls came after the accepted ones, and the values are still those of the accepted
  // calls, so no refused call overwrote them.
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(name, "n");
}

TEST_F(DispatcherTest, CommandsWithoutTheirPartAnswerThatTheyAreNotAvailable) {
  main::Dispatcher bare(app_);
  std::optional<main::Result> answer;
  shell::Invocation call;
  call.command = "desktop_cancel_attachment_presentation";
  call.args = json::Object{{"id", "p"}};
  // No wait follows: with no body registered the answer comes from within dispatch itself, so
  // writing to a local variable is enough.
  ASSERT_TRUE(bare.dispatch(call, [&](main::Result r) { answer = r; }));
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(
      answer->error(),
      support::Error("unavailable",
                     "desktop_cancel_attachment_presentation is not available in this build."));
  // Registration reports through its return value whether the body was taken. This command does
  // not accept a sync body, so the result is false and not an exception.
  EXPECT_FALSE(bare.set_sync("desktop_agent_status", [](main::Call&) { return main::ok_null(); }));
}

}  // namespace
