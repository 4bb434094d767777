/*
 * Runs the account commands of the command line against the local Agent over loopback HTTPS.
 * link() and manage() wrap their command in a Body and hand it to with_agent, which reads the
 * startup record from the child's first output line, runs the Body on it and gives up once
 * shutdown completes. Requests go through owner_json, which takes the address, certificate and
 * owner token from that record. Listing and deciding go through fresh_requests first, so they work
 * on a listing newer than the one they began with. The polling loops run under with_timeout and
 * pause between tries.
 */
#include "account/cli.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/http_client.hpp"
#include "data_directory/socket_address.hpp"
#include "net/tls.hpp"
#include "support/async/timeout.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::account::cli {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
using Json = support::Expected<json::Value, Error>;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kRecordLine = instance::kRecordBound;  // line feed included
// A reply over this size comes back as kHttpTooLarge, which owner_json reports as an invalid local
// response.
constexpr std::size_t kReplyBound = 16384;

// Puts the advice for the user on top of one common cause, so the timeouts of the polling loops
// read alike.
Error deadline_error(std::string message) {
  return Error::wrap(std::move(message), Error("deadline has elapsed"));
}

// Null when the key is absent or holds something other than a string. The pointer reaches into
// value, so value must outlive it.
const std::string* text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member ? member->if_string() : nullptr;
}

// Absent, non-string and empty all come out as empty text, which suits comparisons where each of
// them means no match.
std::string text_or_empty(const json::Value& value, std::string_view key) {
  const std::string* t = text(value, key);
  return t ? *t : std::string();
}

// Empty when the number is absent or not unsigned. fresh_requests stops on that in its first
// listing, but in later ones just polls again.
std::optional<std::uint64_t> sequence(const json::Value& listing) {
  const json::Value* member = listing.find("sync_sequence");
  if (member && member->if_u64()) return *member->if_u64();
  return std::nullopt;
}

// Suspends the coroutine and leaves the thread free, so a surrounding timeout or the shutdown wait
// can still act during the pause.
asio::awaitable<void> pause(Settings::Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The first line of the child's output: at most one byte over the record's bound is read.
asio::awaitable<support::Expected<std::string, Error>> first_line(net::ByteStream& output) {
  std::string line;
  std::array<char, 8192> buffer;
  while (line.size() <= kRecordLine) {
    // Reading one byte past the bound is what shows that a line is too long. With a bound of 10000
    // and 8192 bytes held, room is 1809, so line can grow to 10001 and no further.
    const std::size_t room = std::min(buffer.size(), kRecordLine + 1 - line.size());
    auto n = co_await output.read_some(std::span(buffer.data(), room));
    if (!n) co_return support::unexpected(Error(n.error().message()));
    // The output ended without a line feed. Whatever has arrived, even nothing, is returned and
    // left for the JSON parse in with_agent to judge.
    if (*n == 0) break;
    line.append(buffer.data(), *n);
    if (const auto end = line.find('\n'); end != std::string::npos) {
      // Output that arrived in the same read after the line feed is dropped; the line feed itself
      // stays and counts towards the bound.
      line.resize(end + 1);
      break;
    }
  }
  // Also reached after a line feed was found: a line of exactly kRecordLine bytes with its line
  // feed passes, one byte more fails.
  if (line.size() > kRecordLine)
    co_return support::unexpected(Error("Invalid Agent startup record"));
  co_return line;
}

asio::awaitable<support::Expected<json::Value, Error>> status(const instance::Record& record,
                                                              const Settings& settings) {
  co_return co_await owner_json(record, "/v1/account", std::nullopt, settings);
}

// Starting the link is a single request; after that the Agent's status is polled until it reads
// linked or expired, or link_wait runs out. Any other state, an absent one included, means keep
// waiting.
asio::awaitable<Result> link_body(const instance::Record& record, Print print, Settings settings) {
  auto started = co_await owner_json(record, "/v1/account/link", json::Object{}, settings);
  SUPPORT_CO_RETURN_IF_ERROR(started);
  if (text_or_empty(*started, "state") == "linked") {
    print("This computer is already linked to your Orbivel account.");
    co_return Result{};
  }
  print("Connecting to Orbivel account services\u2026");
  // The lambda captures nothing, because a coroutine's captures live in the closure object and not
  // in its frame. Print and Settings are passed by value and so are kept in the frame; the record
  // is a reference and must outlive the polling.
  const auto polling = [](const instance::Record& r, Print out,
                          Settings s) -> asio::awaitable<Result> {
    bool instructed = false;
    for (;;) {
      auto current = co_await status(r, s);
      SUPPORT_CO_RETURN_IF_ERROR(current);
      const std::string state = text_or_empty(*current, "state");
      if (state == "linked") {
        out("Computer linked. Run `orbivel serve` to make it available.");
        co_return Result{};
      }
      if (state == "expired") {
        co_return support::unexpected(
            Error("The linking code expired. Run `orbivel account link` to try again."));
      }
      const std::string* uri = text(*current, "verification_uri");
      const std::string* code = text(*current, "user_code");
      // The address and code may not be there in the first replies, so the loop goes on until both
      // are. The flag then keeps them from being printed again on each poll.
      if (!instructed && uri && code) {
        out("Open " + *uri + " in a browser on any device.");
        out("Enter code: " + *code);
        out("Waiting for approval\u2026");
        instructed = true;
      }
      co_await pause(s.link_poll);
    }
  };
  // The result has two layers: the outer one is empty on timeout, the inner one carries the
  // outcome of the polling.
  auto done =
      co_await support::async::with_timeout(polling(record, print, settings), settings.link_wait);
  if (!done) {
    co_return support::unexpected(
        deadline_error("Account linking timed out. Run `orbivel account link` to try again."));
  }
  co_return std::move(*done);
}

// The listing's `requests`, or "Invalid request listing".
support::Expected<json::Array, Error> requests_of(const json::Value& listing) {
  const json::Value* requests = listing.find("requests");
  if (!requests || !requests->if_array()) {
    return support::unexpected(Error("Invalid request listing"));
  }
  // Returns a copy of the array, so the result does not depend on how long the listing lives.
  return *requests->if_array();
}

asio::awaitable<Result> list_body(const instance::Record& record, Print print, Settings settings) {
  auto listing = co_await fresh_requests(record, settings);
  SUPPORT_CO_RETURN_IF_ERROR(listing);
  auto requests = requests_of(*listing);
  SUPPORT_CO_RETURN_IF_ERROR(requests);
  if (requests->empty()) print("No pending access requests.");
  for (const json::Value& request : *requests) {
    print(text_or_empty(request, "request_id") + "  " + text_or_empty(request, "device_name") +
          "  code " + text_or_empty(request, "confirmation_code"));
  }
  co_return Result{};
}

// The request is looked up again in a fresh listing and the user's code compared with the one
// listed there. Only then is the decision sent, so an expired or unknown id never reaches the
// decision endpoint.
asio::awaitable<Result> decide_body(const instance::Record& record, Decide decision, Print print,
                                    Settings settings) {
  auto listing = co_await fresh_requests(record, settings);
  SUPPORT_CO_RETURN_IF_ERROR(listing);
  auto requests = requests_of(*listing);
  SUPPORT_CO_RETURN_IF_ERROR(requests);
  const json::Value* found = nullptr;
  for (const json::Value& request : *requests) {
    const std::string* id = text(request, "request_id");
    if (id && *id == decision.request_id) {
      found = &request;
      break;
    }
  }
  if (!found) {
    co_return support::unexpected(
        Error("Request is no longer pending. Refresh the request on the other device."));
  }
  const std::string* code = text(*found, "confirmation_code");
  // An absent code counts as a mismatch. The comparison holds for rejecting as well as approving.
  if (!code || *code != decision.code) {
    co_return support::unexpected(Error("Codes do not match. Do not approve this request."));
  }
  const json::Value* digest = found->find("binding_digest");
  // The digest from the listing goes back with the decision, tying it to the bindings whose code
  // was just compared.
  const json::Value body = json::Object{{"approve", decision.approve},
                                        {"binding_digest", digest ? *digest : json::Value()}};
  auto decided = co_await owner_json(
      record, "/v1/account/access-requests/" + decision.request_id + "/decision", body, settings);
  SUPPORT_CO_RETURN_IF_ERROR(decided);
  print(decision.approve ? "Access approved." : "Access rejected.");
  co_return Result{};
}

// Starts a rotation, then polls the status until that rotation is reported as the last one or
// rotation_wait runs out.
asio::awaitable<Result> rotate_body(const instance::Record& record, Print print,
                                    Settings settings) {
  auto started =
      co_await owner_json(record, "/v1/account/credential-rotation", json::Object{}, settings);
  SUPPORT_CO_RETURN_IF_ERROR(started);
  // Points into *started, which stays alive in this frame. The polling coroutine gets its own copy
  // of the id.
  const std::string* rotation = text(*started, "rotation_id");
  if (!rotation) co_return support::unexpected(Error("Could not start credential rotation"));

  const auto settled = [](const instance::Record& r, std::string id,
                          Settings s) -> asio::awaitable<support::Expected<std::string, Error>> {
    for (;;) {
      auto current = co_await status(r, s);
      SUPPORT_CO_RETURN_IF_ERROR(current);
      const std::string* last = text(*current, "last_rotation_id");
      // The id must match, or the outcome of an earlier rotation would be taken for this one's.
      if (last && *last == id) co_return text_or_empty(*current, "last_rotation_state");
      co_await pause(s.rotation_poll);
    }
  };
  auto outcome = co_await support::async::with_timeout(settled(record, *rotation, settings),
                                                       settings.rotation_wait);
  // The timeout ends only the waiting here; no request is sent to call the rotation off.
  if (!outcome) {
    co_return support::unexpected(
        deadline_error("Rotation is saved and will resume when the Agent reconnects."));
  }
  SUPPORT_CO_RETURN_IF_ERROR(*outcome);
  // Only "committed" counts as success.
  if (**outcome == "committed") {
    print("Computer account credential updated.");
    co_return Result{};
  }
  if (**outcome == "cancelled") {
    co_return support::unexpected(
        Error("Rotation was cancelled because this computer is being removed."));
  }
  // Every other outcome ends here, including an empty one when the status gives no
  // last_rotation_state.
  co_return support::unexpected(Error("Rotation expired. Run this command again."));
}

}  // namespace

// The one route to the Agent for all commands here. The address, token and certificate are settled
// before any request goes out, and each failure becomes a message for the user.
asio::awaitable<Json> owner_json(const instance::Record& record, std::string path,
                                 std::optional<json::Value> body, const Settings& settings) {
  const auto address = data_directory::parse_socket_address(record.pairing.addr);
  if (!address) co_return support::unexpected(Error("invalid socket address syntax"));
  // Tested before the owner token is used, so the token is not sent to an address outside this
  // machine.
  if (!address->is_loopback()) {
    co_return support::unexpected(Error("Agent owner connection must be loopback"));
  }
  if (!record.owner_token) {
    co_return support::unexpected(Error("Update the running Agent before linking it"));
  }
  // The agent's own certificate is the one authority this connection trusts.
  auto tls = net::tls::client_tls_config(record.pairing.cert_pem);
  SUPPORT_CO_RETURN_IF_ERROR(tls);

  // Deciding a request has its own time limit. It is recognised by a body together with both ends
  // of the path, so the plain listing at /v1/account/access-requests keeps the ordinary one.
  const bool decision =
      body && path.starts_with("/v1/account/access-requests/") && path.ends_with("/decision");
  HttpLimits limits;
  limits.connect = std::chrono::duration_cast<std::chrono::milliseconds>(
      decision ? settings.decision : settings.request);
  // The total equals the connect limit, so time spent connecting comes out of the same allowance
  // as the reply.
  limits.total = limits.connect;
  limits.max_body = kReplyBound;
  limits.tls = *tls;
  const std::string url = "https://" + address->to_string() + path;
  std::optional<std::string> text_body;
  if (body) text_body = json::to_text(*body);
  auto reply = co_await send_json(url, *record.owner_token, std::move(text_body), limits);
  if (!reply) {
    if (reply.error().code == net::kHttpUnavailable) {
      co_return support::unexpected(
          Error::wrap("Could not reach the local Agent", std::move(reply).error()));
    }
    if (reply.error().code == net::kHttpTooLarge) {
      co_return support::unexpected(Error("Invalid local account response"));
    }
    co_return support::unexpected(std::move(reply).error());
  }
  // Any status outside 200 to 299 gives one general message; the reply's body is not looked at.
  if (reply->status < 200 || reply->status > 299) {
    co_return support::unexpected(Error("Could not manage this Agent's account registration"));
  }
  auto value = json::parse(reply->body);
  if (!value) co_return support::unexpected(Error(value.error().message()));
  co_return std::move(*value);
}

// The Agent answers a listing from its cache, so the first one may be old. Its sequence serves as
// a mark, and the listing returned is the first with a higher number: if the first says 7, further
// 7s are passed over and 8 is returned.
asio::awaitable<Json> fresh_requests(const instance::Record& record, const Settings& settings) {
  auto current = co_await status(record, settings);
  SUPPORT_CO_RETURN_IF_ERROR(current);
  if (text_or_empty(*current, "state") != "linked") {
    co_return support::unexpected(
        Error("Link this computer first, or finish its pending removal."));
  }
  auto first = co_await owner_json(record, "/v1/account/access-requests", std::nullopt, settings);
  SUPPORT_CO_RETURN_IF_ERROR(first);
  const auto kept = sequence(*first);
  if (!kept) co_return support::unexpected(Error("Update the Agent to manage account access"));

  // Each listing wakes the agent's worker, whose next sync advances the sequence.
  const auto newer = [](const instance::Record& r, std::uint64_t seen,
                        Settings s) -> asio::awaitable<Json> {
    for (;;) {
      auto listing = co_await owner_json(r, "/v1/account/access-requests", std::nullopt, s);
      SUPPORT_CO_RETURN_IF_ERROR(listing);
      if (const auto now = sequence(*listing); now && *now > seen) co_return std::move(*listing);
      co_await pause(s.refresh_poll);
    }
  };
  auto fresh =
      co_await support::async::with_timeout(newer(record, *kept, settings), settings.refresh_wait);
  if (!fresh) {
    co_return support::unexpected(
        deadline_error("Could not refresh account requests. Check connectivity and try again."));
  }
  co_return std::move(*fresh);
}

// child_output may be null, which is reported as a failed start. The Body gets a reference to a
// record held in the work coroutine's frame, which lives until the Body is done.
asio::awaitable<Result> with_agent(net::ByteStream* child_output, asio::awaitable<void> shutdown,
                                   Body body, Settings settings) {
  const auto work = [](net::ByteStream* output, Body run, Settings s) -> asio::awaitable<Result> {
    if (!output) co_return support::unexpected(Error("Could not start Agent setup"));
    // record_wait covers only the wait for the startup line. The Body runs outside it, under
    // limits of its own.
    auto line = co_await support::async::with_timeout(first_line(*output), s.record_wait);
    if (!line) co_return support::unexpected(Error("deadline has elapsed"));
    SUPPORT_CO_RETURN_IF_ERROR(*line);
    auto record = json::read_text<instance::Record>(**line);
    if (!record) {
      co_return support::unexpected(Error::wrap("Could not start or attach to the local Agent",
                                                Error(record.error().message())));
    }
    co_return co_await run(*record);
  };
  // Whichever side finishes first cancels the other. A failed Result is a value and not an
  // exception, so it too ends the wait; index 1 means shutdown came first.
  auto outcome = co_await (work(child_output, std::move(body), settings) || std::move(shutdown));
  if (outcome.index() == 1) co_return Result{};  // interrupted: nothing more is printed
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result> link(net::ByteStream* child_output, asio::awaitable<void> shutdown,
                             Print print, Settings settings) {
  // print and settings are captured by value, so the Body does not lean on this function's
  // parameters once it is moved into with_agent.
  Body body = [print, settings](const instance::Record& record) {
    return link_body(record, print, settings);
  };
  co_return co_await with_agent(child_output, std::move(shutdown), std::move(body), settings);
}

asio::awaitable<Result> manage(net::ByteStream* child_output, asio::awaitable<void> shutdown,
                               Management management, Print print, Settings settings) {
  // Not a coroutine itself: it picks a command and returns that command's awaitable. Those
  // commands take the decision, print and settings by value, so their frames do not point into
  // this closure.
  Body body = [management = std::move(management), print,
               settings](const instance::Record& record) -> asio::awaitable<Result> {
    if (std::holds_alternative<ListRequests>(management)) {
      return list_body(record, print, settings);
    }
    if (const auto* decision = std::get_if<Decide>(&management)) {
      return decide_body(record, *decision, print, settings);
    }
    // Reached by whatever is neither a listing nor a decision, so a further alternative in
    // Management would start a rotation unless it is tested above.
    return rotate_body(record, print, settings);
  };
  co_return co_await with_agent(child_output, std::move(shutdown), std::move(body), settings);
}

}  // namespace orbivel_agent::account::cli
