// The shell under a real X server and session bus: pages served through the app scheme, calls
// through script messages and the ipc scheme, channels and events back to the page, and the
// navigation policy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/app.hpp"
#include "shell/page_harness.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace shell = orbivel_desktop::shell;
namespace json = support::json;

namespace {

using orbivel_desktop::shell::testing::js;
using orbivel_desktop::shell::testing::page_seconds;
using orbivel_desktop::shell::testing::wait_for_page;

// Resident memory of this process in KiB. The number is read after the six characters of "VmRSS:";
// stol skips the blanks before it and stops at the unit. Returns -1 when there is no such line.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() /
            ("orbivel-shell-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_);
    // One name per fixture: a name stays on the bus until its process ends.
    static int fixtures = 0;
    app_ = std::make_unique<shell::App>(
        shell::AppSettings{"app.orbivel.ShellTest" + std::to_string(++fixtures)});
    app_->set_data_directory(data_);
    app_->set_assets(std::make_shared<shell::DirectoryAssetSource>(ORBIVEL_SHELL_TEST_PAGES));
    // Returning true means the command was taken, even if its reply comes later; false makes the
    // shell answer that the command was not found. The name is recorded before the branches, so
    // calls_ also lists commands that turn out to be unknown.
    app_->set_command_handler([this](shell::Invocation call, shell::Reply reply) {
      calls_.push_back(call.command);
      if (call.command == "echo") {
        // A window's arguments come as the JSON text WebKit wrote, for the command to read (the
        // members' order is WebKit's; the value read is the page's).
        if (call.args_text) {
          // Parsed and written again, so the page gets back the value that was read and not an
          // untouched copy of its text.
          auto read = json::parse(*call.args_text);
          reply.resolve(read ? json::to_text(*read) : "\"unreadable\"");
        } else {
          reply.resolve(json::to_text(call.args));
        }
      } else if (call.command == "fail") {
        reply.reject_sentence("It did not work.");
      } else if (call.command == "later") {
        // The reply is passed as a parameter, which the coroutine frame keeps, because the handler
        // and the closure are gone by the time a later answer is given.
        app_->spawn([](shell::Reply r) -> boost::asio::awaitable<void> {
          r.resolve("\"from the runtime\"");
          co_return;
        }(reply));
      } else if (call.command == "raw_echo") {
        // Joins the arguments and the body with a bar, so one answer shows that both arrived and
        // were kept apart.
        std::string args = json::to_text(call.args);
        reply.resolve_bytes(call.body ? args + "|" + call.body->bytes : "no body", "text/plain");
      } else {
        return false;
      }
      return true;
    });
    // The handler and the assets are set before the start, and the page is awaited last, so each
    // test begins with a loaded page that can already invoke.
    ASSERT_TRUE(app_->start());
    auto created = app_->create_window({"main", "index.html", "Test"});
    ASSERT_TRUE(created) << created.error().message;
    window_ = *created;
    ASSERT_TRUE(wait_for_page(*window_));
  }

  void TearDown() override {
    // The app goes first, while the directory it was given still exists. window_ points to nothing
    // usable after this.
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }

  std::filesystem::path data_;
  std::unique_ptr<shell::App> app_;
  shell::Window* window_ = nullptr;
  std::vector<std::string> calls_;
};

TEST_F(ShellTest, CommandsAnswerWithTheirResultOrTheirError) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // js() gives the result as JSON text, so a string returned by the page appears in quotes with
  // its inner quotes escaped. The last case skips the page's invoke and posts a bare number, which
  // is refused as a message before any command is looked up.
  const Case cases[] = {
      {"return JSON.stringify(await invoke('echo', {a: [1, 'x'], b: null}));",
       R"("{\"a\":[1,\"x\"],\"b\":null}")"},
      {"return await invoke('later');", R"("from the runtime")"},
      {"try { await invoke('fail'); return 'resolved'; } catch (e) { return e.message; }",
       R"("{\"code\":\"refused\",\"message\":\"It did not work.\"}")"},
      {"try { await invoke('nothing_here'); return 'resolved'; } catch (e) { return e.message; }",
       R"("{\"code\":\"refused\",\"message\":\"Command nothing_here not found\"}")"},
      {"try { await window.webkit.messageHandlers.orbivel.postMessage(7); return 'resolved'; }"
       " catch (e) { return e.message; }",
       R"("{\"code\":\"refused\",\"message\":\"Invalid command message\"}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(*window_, c.body), c.expected) << c.body;
}

TEST_F(ShellTest, AdmissionRefusesBeforeTheHandler) {
  // An empty result admits the call; a text refuses it and becomes the message the page sees,
  // under the code "refused".
  app_->set_admission([](std::string_view window, std::string_view origin,
                         std::string_view command) -> std::optional<std::string> {
    if (window == "main" && origin == shell::app_origin && command == "echo") return std::nullopt;
    return "Command " + std::string(command) + " not allowed by ACL";
  });
  EXPECT_EQ(js(*window_, "return JSON.stringify(await invoke('echo', {}));"), R"("{}")");
  EXPECT_EQ(js(*window_, "try { await invoke('fail'); } catch (e) { return e.message; }"),
            R"("{\"code\":\"refused\",\"message\":\"Command fail not allowed by ACL\"}")");
  // "fail" is a command the handler knows, so its absence here shows that the refusal came before
  // the handler ran.
  EXPECT_EQ(calls_, std::vector<std::string>{"echo"});
}

TEST_F(ShellTest, APageOfAnotherOriginCannotInvoke) {
  // This page brings its own invoke that posts straight to the message handler, so the refusal has
  // to come from the shell and not from script in the page.
  const std::string html =
      "<script>window.foreign = true; window.invoke = (cmd, args) => "
      "window.webkit.messageHandlers.orbivel.postMessage({cmd, args});</script>";
  window_->load_html(html, "orbivel://elsewhere/");
  ASSERT_TRUE(shell::pump_until(
      [&] {
        // The address can change before the new document is ready. window.foreign exists only in
        // the new page, so checking it together with readyState keeps the call below from running
        // in the old one.
        return window_->uri() == "orbivel://elsewhere/" && js(*window_,
                                                              "return window.foreign === true && "
                                                              "document.readyState === 'complete';",
                                                              2) == "true";
      },
      page_seconds));
  // No admission was set in this test: the shell refuses the foreign origin by itself, although
  // the scheme is the same and only the host differs.
  EXPECT_EQ(js(*window_,
               "try { await invoke('echo', {}); return 'ran'; }"
               " catch (e) { return e.message; }"),
            R"("{\"code\":\"refused\",\"message\":\"Command echo not allowed by ACL\"}")");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellTest, NavigationStaysInTheAppAndNoWindowOpens) {
  EXPECT_EQ(js(*window_, "return window.open('https://elsewhere.example/') === null;"), "true");
  // Even an address inside the app opens no second window; the list of labels below confirms it.
  EXPECT_EQ(js(*window_, "return window.open('orbivel://app/index.html') === null;"), "true");
  js(*window_, "window.location.href = 'https://elsewhere.example/'; return 1;");
  // A link inside the app still navigates, which shows the refused one above had its turn.
  js(*window_, "window.location.href = 'orbivel://app/index.html?second'; return 1;");
  // The query sets this address apart from the first page's, so the wait cannot succeed before the
  // navigation has happened.
  ASSERT_TRUE(shell::pump_until([&] { return window_->uri() == "orbivel://app/index.html?second"; },
                                page_seconds));
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
  ASSERT_TRUE(wait_for_page(*window_));
  EXPECT_EQ(js(*window_, "return location.origin;"), "\"orbivel://app\"");
}

TEST_F(ShellTest, RawBodiesComeThroughTheIpcScheme) {
  // The body carries a NUL between its letters and must come back whole, which fails if it is
  // handled as a C string anywhere on the way. The arguments travel in a header because the body
  // is taken up by the raw bytes.
  EXPECT_EQ(
      js(*window_,
         "const r = await fetch('ipc://localhost/raw_echo', {method: 'POST', body: 'a\\u0000b',"
         " headers: {'Orbivel-Args': JSON.stringify({k: 'v'})}});"
         " return r.status + ':' + await r.text();"),
      "\"200:{\\\"k\\\":\\\"v\\\"}|a\\u0000b\"");
  // Over this scheme a rejected command becomes status 400, with the same error JSON that a script
  // message call gets.
  EXPECT_EQ(js(*window_,
               "const r = await fetch('ipc://localhost/fail', {method: 'POST', body: ''});"
               " return r.status + ':' + await r.text();"),
            R"("400:{\"code\":\"refused\",\"message\":\"It did not work.\"}")");
}

TEST_F(ShellTest, AssetsAreServedWithTheirTypeAndUnknownPathsFallBackToTheIndex) {
  EXPECT_EQ(js(*window_,
               "const r = await fetch('/data.json'); "
               "return r.headers.get('content-type') + ' ' + (await r.json()).served;"),
            "\"application/json true\"");
  // No page file answers to this path, so the index is served, which lets a route known only to
  // the page's script be loaded directly.
  EXPECT_EQ(js(*window_,
               "const r = await fetch('/connect'); return (await r.text()).includes("
               "'shell test page');"),
            "true");
  // Browsers offer crypto.subtle only in secure contexts, so this shows that the app's scheme is
  // treated as one.
  EXPECT_EQ(js(*window_, "return window.isSecureContext && !!crypto.subtle;"), "true");
}

TEST_F(ShellTest, EventsReachEveryWindow) {
  auto second = app_->create_window({"second", "index.html", "Second"});
  ASSERT_TRUE(second);
  // The second page must be loaded before the event is sent, or it might not be listening yet.
  ASSERT_TRUE(wait_for_page(**second));
  app_->emit("desktop-test", json::Value(json::Object{{"n", 1}}));
  for (shell::Window* w : {window_, *second}) {
    ASSERT_TRUE(shell::pump_until([&] { return js(*w, "return window.received.length;") == "1"; },
                                  page_seconds));
    // Both sides are parsed before comparing, so the order of members does not matter.
    EXPECT_EQ(json::parse(js(*w, "return window.received[0];")).value(),
              json::parse(R"({"event":"desktop-test","payload":{"n":1}})").value());
  }
}

TEST_F(ShellTest, RunOnMainRunsTheJobOnTheMainThread) {
  // The test's own thread is the main one: it started the app and it runs the loop through
  // pump_until.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> done = false;
  std::atomic<bool> on_main = false;
  // The lambda outlives its coroutine: the frame refers to its captures.
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto answer =
        co_await app_->run_on_main([&] { return std::this_thread::get_id() == main_thread; });
    // Written before done, so once the test sees done the answer is final. Both are atomic because
    // the coroutine may run on another thread.
    on_main = answer && *answer;
    done = true;
  };
  app_->spawn(task());
  // The loop has to be pumped here, since the job is waiting for this same thread.
  ASSERT_TRUE(shell::pump_until([&] { return done.load(); }, page_seconds));
  EXPECT_TRUE(on_main);
}

// 10,000 messages on one channel: the first half reaches the page in order; then the page
// reloads, every later send fails, and the new page gets nothing.
TEST_F(ShellTest, AChannelDiesWithItsPage) {
  constexpr int total = 10000;
  constexpr int before_reload = 5000;
  const long rss_before = rss_kib();
  // The channel is tied to this page number, which is read before the reload changes it.
  std::uint64_t page = window_->page();
  std::atomic<int> sent = 0;
  std::atomic<int> refused = 0;
  std::atomic<bool> first_half = false;
  std::atomic<bool> reloaded = false;
  std::atomic<bool> finished = false;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto channel = co_await app_->run_on_main([&] { return app_->channel("main", page, 7); });
    for (int i = 0; i < total; ++i) {
      if (i == before_reload) {
        first_half = true;
        // Blocks the sending thread until the test has seen the reload, so sends 0 to 4999 go to
        // the old page and sends 5000 to 9999 come after it is gone.
        reloaded.wait(false);
      }
      json::Value message(json::Object{{"i", i}, {"text", std::string(64, 'x')}});
      if (channel->send(message)) {
        ++sent;
      } else {
        ++refused;
      }
    }
    finished = true;
  };
  app_->spawn(task());
  ASSERT_TRUE(shell::pump_until([&] { return first_half.load(); }, page_seconds));
  // All 5,000 messages must have arrived before the reload, or those still on their way would be
  // lost with the page and the order check would see too few.
  ASSERT_TRUE(shell::pump_until(
      [&] {
        return js(*window_, "return window.received.length;") == std::to_string(before_reload);
      },
      page_seconds));
  // Position n must hold index n and message n, so a lost, repeated or swapped message shows up.
  EXPECT_EQ(js(*window_,
               "return window.received.every((m, n) => m.channel === 7 && m.index === n &&"
               " m.message.i === n);"),
            "true");
  window_->reload();
  // A changed page number marks the point from which sends on the old channel must fail, so the
  // coroutine is released only after it.
  ASSERT_TRUE(shell::pump_until([&] { return window_->page() != page; }, page_seconds));
  reloaded = true;
  // Storing true is not enough by itself: a thread blocked in wait is woken by the notification.
  reloaded.notify_all();
  ASSERT_TRUE(shell::pump_until([&] { return finished.load(); }, page_seconds));
  ASSERT_TRUE(wait_for_page(*window_));
  // Anything still queued would arrive within a few idles; give it some.
  shell::pump_until([] { return false; }, 0.5);
  EXPECT_EQ(js(*window_, "return window.received.length;"), "0");
  // The two counts, 5,000 each, show that the refusals start exactly at the reload and that no
  // send went uncounted.
  EXPECT_EQ(sent.load(), before_reload);
  EXPECT_EQ(refused.load(), total - before_reload);
  const long rss_after = rss_kib();
  // Memory use is recorded for the reader and not checked, so growth does not fail the test.
  RecordProperty("rss_before_kib", std::to_string(rss_before));
  RecordProperty("rss_after_kib", std::to_string(rss_after));
  std::printf("RSS before %ld KiB, after %ld KiB\n", rss_before, rss_after);
}

}  // namespace
