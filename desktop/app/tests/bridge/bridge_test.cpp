// The page's frames through the bridge to the real dispatcher, with the bodies the desktop
// program registers and the program's permission set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/credential_store.hpp"
#include "bridge/bridge.hpp"
#include "context/app_configuration.hpp"
#include "main/register_all.hpp"
#include "shell/app.hpp"

namespace bridge = orbivel_desktop::bridge;
namespace context = orbivel_desktop::context;
namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace account = orbivel_desktop::account;

namespace {

class RecordingPeer final : public bridge::Peer {
 public:
  void send(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
  }
  // Binary messages are kept after a mark of their own.
  void send_binary(std::string bytes) override { send(std::string(kBinary) + bytes); }
  static constexpr std::string_view kBinary = "(binary) ";

  // Iterates the main loop (where the shell answers and flushes its batches) until `count`
  // messages came, or a generous wait passed; what came.
  std::vector<std::string> pump_for(std::size_t count) {
    orbivel_desktop::shell::pump_until(
        [&] {
          std::lock_guard lock(mutex_);
          return sent_.size() >= count;
        },
        30);
    return take();
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : built_(std::make_shared<const context::ApplicationContext>(
            context::build_context(context::fixture_assets()))),
        app_(shell::AppSettings{"app.orbivel.BridgeTest"}),
        pages_(app_, shell::WindowConfig{"main", "index.html", "Orbivel", 1280, 850}) {
    app_.set_admission(main::page_admission(built_));
    main::Services services;
    services.credentials = std::make_shared<account::MemoryCredentialStore>();
    services.open_url = [this](std::string_view url) -> support::Result<void> {
      std::lock_guard lock(opened_mutex_);
      opened_.emplace_back(url);
      return {};
    };
    main::assemble(app_, std::move(services));
    pages_.opened(peer_);
  }

  std::shared_ptr<const context::ApplicationContext> built_;
  shell::App app_;
  bridge::Bridge pages_;
  std::shared_ptr<RecordingPeer> peer_ = std::make_shared<RecordingPeer>();
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
};

TEST_F(BridgeTest, EachFrameGetsTheAnswerTheShellWouldGive) {
  using namespace std::string_literals;
  const struct {
    std::string frame;
    std::string answer;
    bool binary = false;
  } cases[] = {
      {R"({"id":1,"cmd":"desktop_window_state"})",
       R"({"id":1,"ok":{"platform":"linux","maximized":false,"fullscreen":false,"focused":true}})"},
      {R"({"id":2,"cmd":"desktop_window_state","args":null})",
       R"({"id":2,"ok":{"platform":"linux","maximized":false,"fullscreen":false,"focused":true}})"},
      {R"({"id":3,"cmd":"desktop_no_such_command"})",
       R"({"id":3,"error":{"code":"refused","message":"Command desktop_no_such_command not found"}})"},
      {R"({"id":4,"cmd":"plugin:window|set_decorations","args":{}})",
       R"({"id":4,"error":{"code":"refused","message":"Command plugin:window|set_decorations not allowed by ACL"}})"},
      {R"({"id":5,"cmd":"desktop_window_title","args":{"name":1,"computerId":"c"}})",
       R"({"id":5,"error":{"code":"invalid_arguments","message":"invalid args `name` for command `desktop_window_title`: expected a string"}})"},
      {R"({"id":6,"cmd":"desktop_open_authentication_url","args":{"url":"https://u@x.example/"}})",
       R"({"id":6,"error":{"code":"account.invalid_browser_url","message":"Invalid browser URL"}})"},
      {R"({"id":7,"cmd":"desktop_open_authentication_url","args":{"url":"https://x.example/a"}})",
       R"({"id":7,"ok":null})"},
      {R"({"id":8,"cmd":"plugin:window|scale_factor"})", R"({"id":8,"ok":1})"},
      {R"({"id":9,"cmd":"plugin:window|minimize"})", R"({"id":9,"ok":null})"},
      // A raw-body command is handed its body (a binary message after the request's line), and
      // refused without one.
      {R"({"id":10,"cmd":"desktop_present_attachment","args":{"id":"a"}})"s + "\n\0\1\n"s,
       R"({"id":10,"error":{"code":"unavailable","message":"desktop_present_attachment is not available in this build."}})",
       true},
      {R"({"id":11,"cmd":"desktop_present_attachment","args":{"id":"a"}})",
       R"({"id":11,"error":{"code":"invalid_arguments","message":"invalid args `body` for command `desktop_present_attachment`: expected a raw body with headers"}})"},
      // Frames that are not requests still get an answer when their id can be read.
      {R"({"id":12})",
       R"({"id":12,"error":{"code":"refused","message":"The request names no command"}})"},
      {R"({"id":13,"cmd":"desktop_window_state","args":[]})",
       R"({"id":13,"error":{"code":"refused","message":"The arguments of desktop_window_state are not an object"}})"},
      {R"({"id":14,"cmd":"desktop_window_state","extra":1})",
       R"({"id":14,"error":{"code":"refused","message":"The request has an unknown key extra"}})"},
      {R"({"id":15,"cmd":"desktop_present_attachment","body":"AAEC"})",
       R"({"id":15,"error":{"code":"refused","message":"The request has an unknown key body"}})"},
      // The transfer command takes its body raw too, with its other arguments as they are.
      {R"({"id":17,"cmd":"desktop_agent_http_request","args":{"transferId":"t"}})"s + "\nAAEC",
       R"({"id":17,"error":{"code":"invalid_arguments","message":"invalid args `address` for command `desktop_agent_http_request`: a value is required"}})",
       true},
  };
  for (const auto& c : cases) {
    pages_.receive(peer_, c.frame, c.binary);
    // An async command's arguments are read on the runtime, so its refusal comes from there.
    EXPECT_EQ(peer_->pump_for(1), std::vector<std::string>{c.answer}) << c.frame;
  }
  std::lock_guard lock(opened_mutex_);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://x.example/a"});
}

TEST_F(BridgeTest, FramesWithoutAnIdAreDropped) {
  for (const char* frame : {"not json", "[1]", R"({"cmd":"desktop_window_state"})",
                            R"({"id":-1,"cmd":"desktop_window_state"})",
                            R"({"id":9007199254740993,"cmd":"desktop_window_state"})"}) {
    pages_.receive(peer_, frame);
    EXPECT_TRUE(peer_->take().empty()) << frame;
  }
  // A binary message without the line that ends its request.
  pages_.receive(peer_, R"({"id":1,"cmd":"desktop_present_attachment","args":{}})", true);
  EXPECT_TRUE(peer_->take().empty());
}

// The window commands run the program's own bodies, on the shell's window outside the window
// system: what it does is told to every page standing in for it, as a window tells its page.
TEST_F(BridgeTest, AWindowOperationIsAnsweredAndAnnouncedToEveryPage) {
  auto other = std::make_shared<RecordingPeer>();
  pages_.opened(other);
  pages_.receive(peer_, R"({"id":1,"cmd":"plugin:window|toggle_maximize"})");
  const std::string event =
      R"([{"event":"desktop-window-resized","payload":{"width":1280,"height":850}}])";
  auto sent = peer_->pump_for(2);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{event, R"({"id":1,"ok":null})"}));
  EXPECT_EQ(other->pump_for(1), std::vector<std::string>{event});

  pages_.closed(other);
  pages_.receive(peer_, R"({"id":2,"cmd":"desktop_window_state"})");
  EXPECT_EQ(
      peer_->pump_for(1),
      std::vector<std::string>{
          R"({"id":2,"ok":{"platform":"linux","maximized":true,"fullscreen":false,"focused":true}})"});
  pages_.receive(peer_, R"({"id":3,"cmd":"plugin:window|toggle_maximize"})");
  EXPECT_EQ(peer_->pump_for(2).size(), 2u);
  EXPECT_TRUE(other->take().empty());

  // The title the page reports is the window's, as a window's page would set it.
  pages_.receive(peer_, R"({"id":4,"cmd":"desktop_window_title","args":)"
                        R"({"name":"Desk\u0007top","computerId":"c-1"}})");
  EXPECT_EQ(peer_->pump_for(1), std::vector<std::string>{R"({"id":4,"ok":null})"});
  EXPECT_EQ(app_.window("main")->title(), "Desktop \u2014 Orbivel");
}

TEST_F(BridgeTest, AnAsynchronousBodyAnswersFromTheRuntime) {
  pages_.receive(peer_, R"({"id":41,"cmd":"desktop_account_restore"})");
  EXPECT_EQ(peer_->pump_for(1), std::vector<std::string>{R"({"id":41,"ok":null})"});
  // A raw transfer's arguments reach the real body, which finds no route for them.
  pages_.receive(peer_,
                 R"({"id":42,"cmd":"desktop_agent_http_request","args":{"transferId":)"
                 R"("t","address":"127.0.0.1:1","method":"PUT","path":"/v1/x","token":)"
                 R"("t","deviceId":"d","headers":{},"progress":3}})"
                 "\nAAEC",
                 true);
  EXPECT_EQ(
      peer_->pump_for(1),
      std::vector<std::string>{
          R"({"id":42,"error":{"code":"transport.attachment_closed","message":"The attachment's connection has closed."}})"});
}

TEST_F(BridgeTest, ChannelsAndEventsReachTheirOwnPageInTheShellsBatches) {
  auto other = std::make_shared<RecordingPeer>();
  pages_.opened(other);
  // A socket the shell cannot open reports on the page's channel: its error, then its close.
  pages_.receive(peer_, R"({"id":1,"cmd":"desktop_socket_open","args":)"
                        R"({"id":"s","address":"ws://127.0.0.1:9/","events":7}})");
  const std::string answer = R"({"id":1,"ok":null})";
  std::vector<std::string> sent;
  std::string items;  // the batches' items, joined as one array's
  while (items.find("\"type\":\"close\"") == std::string::npos ||
         std::find(sent.begin(), sent.end(), answer) == sent.end()) {
    auto more = peer_->pump_for(1);
    ASSERT_FALSE(more.empty()) << "the channel never closed or the call was never answered";
    for (auto& frame : more) {
      sent.push_back(frame);
      if (frame.front() != '[') continue;
      ASSERT_EQ(frame.back(), ']');
      if (!items.empty()) items += ',';
      items += frame.substr(1, frame.size() - 2);
    }
  }
  // The call's answer and the channel's messages travel apart: the channel may speak first.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), answer), 1);
  EXPECT_EQ(items,
            R"({"channel":7,"index":0,"message":{"type":"error","reason":"The Agent's certificate )"
            R"(is not known here, so no connection was made."}},)"
            R"({"channel":7,"index":1,"message":{"type":"close","code":1006,)"
            R"("reason":"Agent connection ended"}})");
  EXPECT_TRUE(other->take().empty());

  // The shell's events reach every page, until the page is gone.
  app_.emit("desktop-test", support::json::Object{{"n", 1}});
  const std::string event = R"([{"event":"desktop-test","payload":{"n":1}}])";
  EXPECT_EQ(peer_->pump_for(1), std::vector<std::string>{event});
  EXPECT_EQ(other->pump_for(1), std::vector<std::string>{event});
  pages_.closed(other);
  app_.emit("desktop-test", support::json::Object{{"n", 1}});
  EXPECT_EQ(peer_->pump_for(1), std::vector<std::string>{event});
  EXPECT_TRUE(other->take().empty());

  // A frame that arrives after its page went is not run.
  pages_.receive(other, R"({"id":2,"cmd":"desktop_window_state"})");
  shell::pump_until([] { return false; }, 0.1);
  EXPECT_TRUE(other->take().empty());
}

// A page that keeps calling keeps the main loop busy with its calls (each one taken as the
// last is answered); what comes back to it still goes out meanwhile rather than piling up until
// the calls stop. The calls come from the connection's thread, as the server hands them over.
TEST_F(BridgeTest, EventsGoOutWhileCallsKeepComing) {
  const std::string call = R"({"id":1,"cmd":"desktop_window_state"})";
  std::atomic<bool> calling = true;
  std::atomic<int> calls = 0;
  std::function<void()> call_again = [&] {
    if (!calling) return;
    ++calls;
    std::thread([&] { pages_.take(peer_, call); }).join();
    app_.post_to_main(call_again);
  };
  app_.post_to_main(call_again);
  ASSERT_TRUE(shell::pump_until([&] { return calls > 100; }, 30));
  app_.emit("desktop-test", support::json::Object{{"n", 1}});
  const std::string event = R"([{"event":"desktop-test","payload":{"n":1}}])";
  bool delivered = false;
  shell::pump_until(
      [&] {
        for (const auto& frame : peer_->take()) delivered = delivered || frame == event;
        return delivered;
      },
      30);
  calling = false;
  shell::pump_until([] { return false; }, 0.1);
  EXPECT_TRUE(delivered);
  EXPECT_GT(calls, 100);
}

}  // namespace
