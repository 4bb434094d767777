// The `account` client against a real owner API over loopback TLS: an access table, an account
// link with its worker and the fake control plane behind it. The child agent's output is played
// by a pipe the test writes the runtime record into.
#include "account/cli.hpp"

#include <unistd.h>
#include <future>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "account/account_fixture.hpp"
#include "identity/certificate.hpp"
#include "lan/account_http.hpp"
#include "lan/link_tasks.hpp"
#include "net/tls.hpp"
#include "support/async/oneshot.hpp"
#include "support/json/write.hpp"
#include "testing/scripted_stream.hpp"

namespace orbivel_agent::account::cli {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
using tcp = asio::ip::tcp;
using account::testing::random_hex;
using account::testing::random_id;

// The owner API on 127.0.0.1 over TLS, with the account worker running beside it.
class OwnerServer {
 public:
  OwnerServer(std::shared_ptr<access::Access> access, std::shared_ptr<Account> account)
      : routes_(std::make_shared<lan::account_http::Routes>()),
        access_(access),
        account_(account),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto pair = identity::generate_self_signed({"localhost", "127.0.0.1"});
    cert_pem = pair->cert_pem;
    tls_ = *net::tls::server_tls_config(pair->cert_pem, pair->key_pem);
    asio::co_spawn(io_, accept(), asio::detached);
    worker_ = std::make_unique<lan::AccountTask>(io_.get_executor(), Account::run(account));
    thread_ = std::thread([this] {
      io_.run();
      ran_out_.set_value();
    });
  }
  // The worker is ended on its own thread, and only then is the loop stopped: stopped first,
  // the loop could drop the hand-over and leave the worker's work running past the server.
  ~OwnerServer() {
    std::promise<void> ended;
    asio::post(io_, [this, &ended] {
      worker_.reset();
      acceptor_.close();
      ended.set_value();
    });
    ended.get_future().wait();
    // A save the worker handed to the blocking pool holds the loop until it has resumed the
    // worker, which then ends: the loop runs out of work by itself. Stopped while that save is
    // still running, the loop would be destroyed under it. The stop is only a bound on a hang.
    if (ran_out_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      io_.stop();
    thread_.join();
  }

  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string cert_pem;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket), routes_, access_, account_, tls_),
                     asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket,
                                     std::shared_ptr<lan::account_http::Routes> routes,
                                     std::shared_ptr<access::Access> access,
                                     std::shared_ptr<Account> account, net::tls::Context tls) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    net::AsioByteStream<asio::ssl::stream<tcp::socket>> bytes(stream);
    net::HttpStream http(bytes);
    (void)co_await routes->handle(http, std::move(access), std::move(account), true);
    (void)co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  std::shared_ptr<lan::account_http::Routes> routes_;
  std::shared_ptr<access::Access> access_;
  std::shared_ptr<Account> account_;
  tcp::acceptor acceptor_;
  net::tls::Context tls_;
  std::unique_ptr<lan::AccountTask> worker_;
  std::promise<void> ran_out_;
  std::thread thread_;
};

// Never completes unless the test fires it.
asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

class AccountCliTest : public account::testing::AccountTest {
 protected:
  AccountCliTest() {
    settings.pacer = nullptr;  // the worker runs at its own pace, made short
    settings.uninterruptible = std::chrono::milliseconds(5);
    settings.linked_pause = std::chrono::milliseconds(50);
    settings.waiting_pause = std::chrono::milliseconds(20);
    settings.max_jitter_ms = 0;
    cli_settings.link_poll = std::chrono::milliseconds(20);
    cli_settings.refresh_poll = std::chrono::milliseconds(20);
    cli_settings.rotation_poll = std::chrono::milliseconds(20);
  }

  void serve(std::shared_ptr<Account> account) {
    server = std::make_unique<OwnerServer>(access, std::move(account));
  }

  instance::Record record() const {
    instance::Record r;
    r.event = "ready";
    r.configuration = "debug";
    r.environment = "test";
    r.data_dir = dir.path().string();
    r.database_path = (dir.path() / "agent.sqlite").string();
    r.owner_token = access->owner_token();
    r.pairing.addr = server ? server->addr() : "127.0.0.1:1";
    r.pairing.cert_pem = server ? server->cert_pem : "";
    r.pairing.fingerprint = random_hex();
    r.pairing.token = access->local_token();
    return r;
  }

  // The child's output: the given bytes, then its end.
  Result run_command(std::string output, const Management* management = nullptr) {
    orbivel_agent::testing::ScriptedStream child({std::move(output)});
    lines.clear();
    Print print = [this](std::string_view line) { lines.emplace_back(line); };
    if (!management) return run(link(&child, never(), print, cli_settings));
    return run(manage(&child, never(), *management, print, cli_settings));
  }
  Result run_command(const instance::Record& r, const Management* management = nullptr) {
    return run_command(*instance::encode(r) + "\n", management);
  }

  std::unique_ptr<OwnerServer> server;
  Settings cli_settings;
  std::vector<std::string> lines;
};

TEST_F(AccountCliTest, LinkPrintsTheInstructionsOnceAndTheOutcome) {
  auto account = open();
  serve(account);
  // Approve the enrollment once the browser instructions could have been shown.
  std::thread approver([this, account] {
    for (;;) {
      const auto worker = account->saved().worker;
      if (worker && worker->challenge) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Several status reads pass with the instructions available before the approval.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    control_plane.approve(random_id(), random_id());
  });
  auto linked = run_command(record());
  approver.join();
  ASSERT_TRUE(linked) << linked.error().chain();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Connecting to Orbivel account services\u2026");
  EXPECT_TRUE(lines[1].starts_with("Open " + control_plane.base_url() + "/api/v1/computers/link"));
  EXPECT_TRUE(lines[1].ends_with(" in a browser on any device."));
  EXPECT_TRUE(lines[2].starts_with("Enter code: "));
  EXPECT_EQ(lines[3], "Waiting for approval\u2026");
  EXPECT_EQ(lines[4], "Computer linked. Run `orbivel serve` to make it available.");

  ASSERT_TRUE(run_command(record()));
  EXPECT_EQ(lines,
            std::vector<std::string>{"This computer is already linked to your Orbivel account."});
}

TEST_F(AccountCliTest, RequestsAndDecisionsCompareTheCode) {
  auto account = linked();
  serve(account);
  const Management list = ListRequests{};
  ASSERT_TRUE(run_command(record(), &list));
  EXPECT_EQ(lines, std::vector<std::string>{"No pending access requests."});

  const std::int64_t server_time = account::now();
  orbivel_fakes::FakeAccessRequest request{random_id(),  random_id(),      random_id(),
                                           random_hex(), "Visiting phone", server_time + 600'000};
  control_plane.set_requests({request}, server_time);
  ASSERT_TRUE(run_command(record(), &list));
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = request.request_id + "  Visiting phone  code ";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  const std::string code = lines[0].substr(prefix.size());
  const std::string wrong = code == "000000" ? "000001" : "000000";

  const std::string decision_path =
      "/api/v1/agent/access-requests/" + request.request_id + "/decision";
  for (bool approve : {true, false}) {
    const Management mismatched = Decide{request.request_id, wrong, approve};
    auto refused = run_command(record(), &mismatched);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Codes do not match. Do not approve this request.");
  }
  const Management unknown = Decide{random_id(), code, true};
  auto missing = run_command(record(), &unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Request is no longer pending. Refresh the request on the other device.");
  EXPECT_EQ(control_plane.count(decision_path), 0u);

  const Management approve = Decide{request.request_id, code, true};
  auto approved = run_command(record(), &approve);
  ASSERT_TRUE(approved) << approved.error().chain();
  EXPECT_EQ(lines, std::vector<std::string>{"Access approved."});
  EXPECT_EQ(control_plane.count(decision_path), 1u);
}

TEST_F(AccountCliTest, RotationWaitsForTheWorkerToSettleIt) {
  control_plane.set_rotation_answer("committed");
  auto account = linked();
  const std::string before = account->saved().worker->credential;
  serve(account);
  const Management rotate = RotateCredential{};
  auto rotated = run_command(record(), &rotate);
  ASSERT_TRUE(rotated) << rotated.error().chain();
  EXPECT_EQ(lines, std::vector<std::string>{"Computer account credential updated."});
  EXPECT_NE(account->saved().worker->credential, before);

  // Without a worker in the record (the worker, which would save its own copy, ended first).
  const Management list = ListRequests{};
  server.reset();
  account::Saved unlinked = account->saved();
  unlinked.worker.reset();
  ASSERT_TRUE(run(account->save(unlinked)));
  serve(account);
  auto refused = run_command(record(), &list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Link this computer first, or finish its pending removal.");
  auto rotation_refused = run_command(record(), &rotate);
  ASSERT_FALSE(rotation_refused);
  EXPECT_EQ(rotation_refused.error().message, "Could not manage this Agent's account registration");
}

TEST_F(AccountCliTest, TheRecordAndTheOwnerConnectionAreChecked) {
  auto account = open();
  serve(account);
  const Management list = ListRequests{};
  const struct {
    std::string output;
    std::string message;
  } cases[] = {
      {"", "Could not start or attach to the local Agent"},
      {"{}\n", "Could not start or attach to the local Agent"},
      {std::string(16'384, ' ') + "\n", "Invalid Agent startup record"},
  };
  for (const auto& c : cases) {
    auto failed = run_command(c.output, &list);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
  }
  // A record line of exactly the bound is read (and then found not to be a record).
  auto bound = run_command(std::string(16'383, ' ') + "\n", &list);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "Could not start or attach to the local Agent");

  auto no_output = run(manage(
      nullptr, never(), list, [](std::string_view) {}, cli_settings));
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error().message, "Could not start Agent setup");

  instance::Record old = record();
  old.owner_token.reset();
  EXPECT_EQ(run_command(old, &list).error().message, "Update the running Agent before linking it");
  for (std::string addr : {"192.168.1.20:43100", "[::ffff:127.0.0.1]:43100"}) {
    instance::Record remote = record();
    remote.pairing.addr = addr;
    EXPECT_EQ(run_command(remote, &list).error().message,
              "Agent owner connection must be loopback");
  }
  instance::Record closed = record();
  closed.pairing.addr = "127.0.0.2:1";
  EXPECT_EQ(run_command(closed, &list).error().message, "Could not reach the local Agent");
  // A wrong owner token is refused by the agent.
  instance::Record stranger = record();
  stranger.owner_token = random_hex();
  EXPECT_EQ(run_command(stranger, &list).error().message,
            "Could not manage this Agent's account registration");
}

TEST_F(AccountCliTest, AShutdownSignalEndsTheCommandAsASuccessWithNothingPrinted) {
  auto account = open();
  serve(account);
  // The child never writes its record; the signal comes first.
  orbivel_agent::testing::ScriptedStream silent(
      {}, orbivel_agent::testing::ScriptedStream::After::stall);
  lines.clear();
  auto signal = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto ended = run(link(
      &silent, signal(), [this](std::string_view l) { lines.emplace_back(l); }, cli_settings));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace orbivel_agent::account::cli
