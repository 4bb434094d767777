/*
 * Answers HTTP requests as the control plane would, for an agent and a desktop client alike, from
 * memory and with knobs for tests. Both servers pass each request to answer, which records it,
 * hands out a scripted reply if one is queued, tries DesktopModel, and then dispatches by path to
 * the handlers in State. An enrollment, its approval and the agent's polls link a computer; syncs
 * then carry grants and access requests down and the applied revision up. The mutex in State is
 * held for the whole of answer, so handlers run one at a time and tests see whole steps.
 */
#include "fake_control_plane/control_plane.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "desktop.hpp"
#include "server.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_fakes {
namespace {

namespace json = support::json;

// Two lower-case digits per byte, high half first, so the byte 0xAF becomes "af". Hashes are
// compared as text elsewhere, so the case of the digits matters.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Hashes the raw bytes of the text and gives 64 hex digits, the form in which credentials are
// stored and compared here.
std::string sha256_hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return to_hex(d, sizeof d);
}

// The argument counts random bytes, not characters: random_hex(16) returns 32 digits.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return to_hex(b.data(), b.size());
}

// A code of the form XXXX-XXXX. The alphabet leaves out I, O, 0 and 1, which are easily misread,
// and has exactly 32 characters. As 256 is a multiple of 32, the remainder favours no character:
// byte 33 gives index 1, which is B.
std::string random_code() {
  static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += alphabet[b[i] % 32];
  }
  return code;
}

// Uses the system clock, not a steady one, because the expiry times built from it are sent to
// clients as milliseconds since the epoch.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing member and one that is not a string both read as empty, so callers compare the result
// with what they expect instead of handling absence.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->if_string() ? *m->if_string() : std::string();
}

Reply json_reply(const json::Value& v, std::uint16_t status = 200) {
  return Reply{status, json::to_text(v)};
}

// The body is an empty object rather than nothing, so a client that parses each body as JSON still
// succeeds on a bare status.
Reply status_reply(std::uint16_t status) {
  return Reply{status, "{}"};
}

}  // namespace

// Hashes the label, a zero byte, and then each field behind its length as four bytes, highest
// first. The lengths keep field borders distinct: {"ab", "c"} and {"a", "bc"} join to the same
// text but give different digests. Another program computing the digest must use the same label,
// field order and length format.
std::string labelled_sha256(const std::string& label, const std::vector<std::string>& fields) {
  std::string input = label;
  input.push_back('\0');
  for (const std::string& field : fields) {
    const auto n = static_cast<std::uint32_t>(field.size());
    // For a field of 258 bytes the four bytes are 0, 0, 1 and 2, since 258 is 1 * 256 + 2.
    input.push_back(static_cast<char>(n >> 24));
    input.push_back(static_cast<char>(n >> 16));
    input.push_back(static_cast<char>(n >> 8));
    input.push_back(static_cast<char>(n));
    input += field;
  }
  return sha256_hex(input);
}

// Everything the fake remembers, with the handlers that work on it. The handlers take no lock
// themselves: answer holds the mutex around them, and a handler that locked it again would
// deadlock.
struct FakeControlPlane::State {
  mutable std::mutex mutex;
  // Notified for each recorded request; wait_for sleeps on it together with the mutex.
  mutable std::condition_variable arrived;
  std::string base_url;
  std::string agent_url;  // the agent's door; base_url without TLS
  // Replies queued by path, first in, first out. Each is used once, and a path whose queue has run
  // empty gets its built-in answer again.
  std::map<std::string, std::deque<Reply>> scripted;
  std::vector<Request> requests;

  std::string enrollment_id;
  std::string computer_id;
  std::string fingerprint;
  std::string binding_digest;
  std::string user_code;
  std::size_t approvals = 0;
  std::string device_code_hash;
  // The hash of the agent's current credential. The credential itself is not kept; a presented
  // token is hashed and compared with this.
  std::string worker_hash;
  bool approved = false;
  std::string account_id;
  std::string epoch;

  // The revision the agent should reach. Approvals and the removal of the computer raise it by one
  // and stamp the grants they touch with the new value.
  std::uint64_t desired = 0;
  std::vector<FakeGrant> grants;
  // The requests still awaiting a decision, as sync lists them. A desktop's request is also kept
  // in desktop_access, which outlives the decision so the desktop can go on reading its state.
  std::vector<FakeAccessRequest> access_requests;
  std::int64_t server_time = 0;
  bool removed = false;
  // Once set, sync, decision and relay answer 401 even to the right credential.
  bool worker_revoked = false;
  std::uint64_t reported_applied = 0;

  // The state a rotation is answered with, except that "409" and "410" refuse it with that status.
  std::string rotation_answer = "pending";
  std::string decision_state;  // empty: "approved" or "rejected" as decided
  std::int64_t relay_lifetime_ms = 600'000;
  std::vector<std::string> relay_tickets;
  // The hash of a credential announced by a rotation but not yet used. It becomes worker_hash when
  // a sync first presents it.
  std::string announced_hash;

  // The desktop's access requests, by request id, with the state reads report.
  struct DesktopAccess {
    FakeAccessRequest request;
    std::string state = "pending";
    std::uint64_t grant_revision = 0;  // the grant an approval added, until the agent applied it
  };
  std::map<std::string, DesktopAccess> desktop_access;
  std::string listed_name = "Studio";
  std::vector<std::string> listed_endpoints;

  // request_view describes the request as pending, so the recorded state is put over it here. The
  // digest is unaffected because the state is not among the hashed fields.
  Reply access_view(const DesktopAccess& d) const {
    json::Value view = request_view(d.request);
    view["state"] = d.state;
    return json_reply(view);
  }

  // The desktop's computer list and its access requests; nothing for other paths.
  std::optional<Reply> desktop_access_route(const Request& r, const std::string& viewer) {
    const std::string_view path = r.path;
    if (path == "/api/v1/computers" && r.method == "GET") {
      json::Array computers;
      // Only the account the computer is registered to lists it.
      if (!computer_id.empty() && !removed && viewer == account_id) {
        json::Array endpoints;
        for (const std::string& e : listed_endpoints) endpoints.push_back(e);
        computers.push_back(json::Object{{"computer_id", computer_id},
                                         {"registration_epoch", epoch},
                                         {"fingerprint", fingerprint},
                                         {"endpoints", std::move(endpoints)},
                                         {"name", listed_name},
                                         {"state", "active"},
                                         {"account_access_version", 1}});
      }
      return json_reply(json::Object{{"computers", std::move(computers)}});
    }
    constexpr std::string_view kComputers = "/api/v1/computers/";
    constexpr std::string_view kCreate = "/access-requests";
    if (path.starts_with(kComputers) && path.ends_with(kCreate) && r.method == "POST") {
      const std::string target(
          path.substr(kComputers.size(), path.size() - kComputers.size() - kCreate.size()));
      // Only one computer exists at a time, so another id in the path is simply unknown.
      if (target != computer_id) return status_reply(404);
      auto body = json::parse(r.body);
      if (!body || !body->is_object()) return status_reply(400);
      const std::string id = text(*body, "request_id");
      // Repeating a request id returns the existing request in its current state and adds nothing,
      // so a client may resend after a lost reply. This comes before the checks below, so a repeat
      // is answered even if the epoch has changed since.
      if (auto known = desktop_access.find(id); known != desktop_access.end()) {
        return access_view(known->second);
      }
      // The desktop must name the registration it means to reach. After a new registration its old
      // epoch no longer matches and it gets 409. The idempotency key has to equal the request id,
      // so that one id cannot arrive under two keys.
      if (text(*body, "registration_epoch") != epoch || text(*body, "fingerprint") != fingerprint ||
          r.idempotency_key != id) {
        return status_reply(409);
      }
      FakeAccessRequest a{id,
                          text(*body, "installation_id"),
                          text(*body, "grant_id"),
                          text(*body, "credential_hash"),
                          text(*body, "device_name"),
                          wall_ms() + 600'000};
      access_requests.push_back(a);
      // The expiry above is taken from this clock, so the time that sync reports is moved to the
      // same clock. Otherwise the agent could judge the expiry against a value left by
      // set_requests, or against zero.
      server_time = wall_ms();
      return access_view(desktop_access[id] = DesktopAccess{a});
    }
    constexpr std::string_view kRequests = "/api/v1/access-requests/";
    if (!path.starts_with(kRequests)) return std::nullopt;
    auto known = desktop_access.find(std::string(path.substr(kRequests.size())));
    if (known == desktop_access.end()) return status_reply(404);
    if (r.method == "GET") return access_view(known->second);
    if (r.method != "DELETE") return status_reply(405);
    // Only a pending request can be cancelled; after a decision, or a second DELETE, the answer is
    // 409.
    if (known->second.state != "pending") return status_reply(409);
    known->second.state = "cancelled";
    // Also drops it from the pending list, so the next sync no longer offers it to the agent and a
    // late decision gets 410.
    std::erase_if(access_requests,
                  [&](const FakeAccessRequest& a) { return a.request_id == known->first; });
    return access_view(known->second);
  }

  // An approval of a desktop's request adds its grant; once the agent applies that revision
  // the request reads "ready".
  void decided(const std::string& request_id, const std::string& state) {
    // A request known only through set_requests has no desktop record, so deciding it adds no
    // grant and leaves the revision alone.
    auto known = desktop_access.find(request_id);
    if (known == desktop_access.end()) return;
    known->second.state = state;
    if (state != "approved") return;
    const FakeAccessRequest& a = known->second.request;
    // The revision goes up before the grant is built, so the grant carries the new number. With
    // desired at 3, the grant gets revision 4, and the request becomes "ready" when the agent
    // reports 4 or more.
    desired += 1;
    grants.push_back(
        FakeGrant{a.grant_id, a.installation_id, a.device_name, a.credential_hash, false, desired});
    known->second.grant_revision = desired;
  }

  void applied(std::uint64_t revision) {
    for (auto& [id, d] : desktop_access) {
      // A grant revision of zero means no approval went through decided, as when a test sets the
      // state to "approved" by hand; such a request stays "approved" whatever the agent reports.
      if (d.state == "approved" && d.grant_revision != 0 && d.grant_revision <= revision) {
        d.state = "ready";
      }
    }
  }

  // The hash of the bearer token, or an empty string if the header has another form. The scheme is
  // matched exactly, including its capital letter and the single space.
  std::string bearer_hash(const Request& r) const {
    constexpr std::string_view prefix = "Bearer ";
    if (!std::string_view(r.authorization).starts_with(prefix)) return "";
    return sha256_hex(r.authorization.substr(prefix.size()));
  }

  // Builds what the owner is shown and what a decision must refer to. The digest covers the same
  // twelve values that go out as bindings, so a receiver can recompute it from them; a field added
  // to one list must be added to the other. The account, epoch and fingerprint are read at call
  // time, so the digest changes if the registration does.
  json::Value request_view(const FakeAccessRequest& a) const {
    const std::string environment = base_url;
    const std::vector<std::string> fields = {"1",
                                             environment,
                                             account_id,
                                             computer_id,
                                             epoch,
                                             a.request_id,
                                             a.installation_id,
                                             a.grant_id,
                                             a.credential_hash,
                                             a.device_name,
                                             fingerprint,
                                             std::to_string(a.expires_at)};
    const std::string digest = labelled_sha256("orbivel.access-request.v1", fields);
    // The same fields under a second label give an unrelated hash, from which the short code is
    // taken.
    const std::string code_digest = labelled_sha256("orbivel.access-code.v1", fields);
    // The first eight hex digits are a 32-bit number, and its last six decimal digits are the
    // code, padded with zeros. For "000f4247" the number is 1000007 and the code is "000007". Six
    // digits and the closing zero byte fit the buffer of eight.
    const unsigned long number = std::stoul(code_digest.substr(0, 8), nullptr, 16);
    char code[8];
    std::snprintf(code, sizeof code, "%06lu", number % 1000000UL);
    json::Value bindings = json::Object{{"version", 1},
                                        {"environment", environment},
                                        {"account_id", account_id},
                                        {"computer_id", computer_id},
                                        {"registration_epoch", epoch},
                                        {"request_id", a.request_id},
                                        {"installation_id", a.installation_id},
                                        {"grant_id", a.grant_id},
                                        {"credential_hash", a.credential_hash},
                                        {"device_name", a.device_name},
                                        {"fingerprint", fingerprint},
                                        {"expires_at", a.expires_at}};
    return json::Object{{"bindings", std::move(bindings)},
                        {"binding_digest", digest},
                        {"confirmation_code", std::string(code)},
                        {"state", "pending"},
                        {"grant_revision", nullptr}};
  }

  // Takes the identifiers and credential hashes from the agent and answers with what the owner
  // must confirm. The digest ties the name, fingerprint and both hashes together, so an approval
  // quoting it approves exactly these values. The new user code replaces the one before.
  Reply enrollment(const json::Value& body) {
    enrollment_id = text(body, "enrollment_id");
    computer_id = text(body, "computer_id");
    fingerprint = text(body, "fingerprint");
    device_code_hash = text(body, "device_code_hash");
    worker_hash = text(body, "worker_credential_hash");
    binding_digest =
        labelled_sha256("orbivel.enrollment.v1", {enrollment_id, computer_id, text(body, "name"),
                                                  fingerprint, "1", worker_hash, device_code_hash});
    const std::string code = random_code();
    user_code = code;
    // The link leads to the agent's own door, which is plain HTTP even when the main server uses
    // TLS.
    const std::string link = agent_url + "/api/v1/computers/link";
    return json_reply(json::Object{{"enrollment_id", enrollment_id},
                                   {"binding_digest", binding_digest},
                                   {"user_code", code},
                                   {"verification_uri", link},
                                   {"verification_uri_complete", link + "?code=" + code},
                                   {"expires_at", wall_ms() + 600'000},
                                   {"interval", 5}});
  }

  // The owner approves the enrollment the agent started, naming it by what the agent showed.
  Reply owner_approval(const std::string& id, const json::Value& body,
                       const std::string& owner_account) {
    if (enrollment_id.empty()) return status_reply(200);  // an agent the test scripts
    if (id != enrollment_id) return status_reply(404);
    if (text(body, "binding_digest") != binding_digest || text(body, "user_code") != user_code) {
      return status_reply(409);
    }
    // The first approval fixes the account and creates the epoch. A repeat by the same account
    // succeeds and keeps the epoch, though it is counted again in approvals; another account gets
    // 409.
    if (!approved) {
      approved = true;
      account_id = owner_account;
      epoch = random_uuid();
    } else if (account_id != owner_account) {
      return status_reply(409);
    }
    ++approvals;
    return status_reply(200);
  }

  // Lays 32 random digits out as a version 4 UUID. Digit 12 is set to the version, and digit 16 is
  // reduced to one of 8, 9, a or b, as the variant bits require: the character '5' has code 53,
  // which leaves 1 and picks 9.
  static std::string random_uuid() {
    std::string hex = random_hex(16);
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
  }

  Reply poll(const Request& r) {
    // The check for an empty hash matters before any enrollment: a request without a token also
    // hashes to an empty string and would otherwise match.
    if (bearer_hash(r) != device_code_hash || device_code_hash.empty()) return status_reply(401);
    if (!approved) return json_reply(json::Object{{"state", "pending"}});
    return json_reply(json::Object{
        {"state", "linked"}, {"account_id", account_id}, {"registration_epoch", epoch}});
  }

  // The agent's regular exchange. It checks the credential, takes in the revision the agent has
  // applied, and returns the full list of grants and pending requests rather than a difference.
  Reply sync(const Request& r, const json::Value& body) {
    const std::string presented = bearer_hash(r);
    if (!approved || worker_revoked || presented.empty()) return status_reply(401);
    // A token that is not the current one may be the one a rotation announced. Its first use
    // completes the rotation, and from then on the old credential is refused. Until then the old
    // one keeps working, so an agent that lost the rotation's reply is not locked out.
    if (presented != worker_hash) {
      if (presented != announced_hash) return status_reply(401);
      worker_hash = announced_hash;  // the agent now uses the new credential
      announced_hash.clear();
    }
    const json::Value* applied = body.find("applied_revision");
    // A missing or unfit value counts as revision zero, meaning nothing applied yet.
    reported_applied = applied && applied->if_u64() ? *applied->if_u64() : 0;
    // Written with this because the local variable above hides the method of the same name.
    this->applied(reported_applied);
    json::Array grant_values;
    for (const FakeGrant& g : grants) {
      grant_values.push_back(json::Object{
          {"grant_id", g.grant_id},
          {"installation_id", g.installation_id},
          {"name", g.name},
          {"credential_hash", g.credential_hash ? json::Value(*g.credential_hash) : json::Value()},
          {"revoked", g.revoked},
          {"revision", g.revision}});
    }
    json::Array pending;
    for (const FakeAccessRequest& a : access_requests) pending.push_back(request_view(a));
    // The agent is never credited with more than exists: a report of 9 with desired at 5 is
    // acknowledged as 5.
    const std::uint64_t acknowledged = std::min(reported_applied, desired);
    Reply reply = json_reply(json::Object{{"computer_id", computer_id},
                                          {"account_id", account_id},
                                          {"registration_epoch", epoch},
                                          {"desired_revision", desired},
                                          {"applied_revision", acknowledged},
                                          {"server_time_ms", server_time},
                                          {"authorization_version", 1},
                                          {"unlinked", removed},
                                          {"grants", std::move(grant_values)},
                                          {"pending_requests", std::move(pending)}});
    // Once the agent reports the removal applied, its credential is done with.
    if (removed && acknowledged == desired) worker_revoked = true;
    return reply;
  }

  // With the answer "pending" the new hash is only announced, and a later sync switches to it;
  // with "committed" it replaces the old one at once. A refusal by 409 or 410 leaves both hashes
  // as they were.
  Reply rotation(const Request& r, const json::Value& body) {
    if (bearer_hash(r) != worker_hash) return status_reply(401);
    if (rotation_answer == "409") return status_reply(409);
    if (rotation_answer == "410") return status_reply(410);
    const std::string id = text(body, "rotation_id");
    announced_hash = text(body, "new_credential_hash");
    if (rotation_answer == "committed") {
      worker_hash = announced_hash;
      announced_hash.clear();
    }
    return json_reply(json::Object{{"rotation_id", id}, {"state", rotation_answer}});
  }

  // The owner's decision on a pending request: answered with the request's view in its new
  // state, and the request leaves the pending list.
  Reply decision(const Request& r, const std::string& request_id, const json::Value& body) {
    if (bearer_hash(r) != worker_hash || worker_revoked) return status_reply(401);
    for (auto it = access_requests.begin(); it != access_requests.end(); ++it) {
      if (it->request_id != request_id) continue;
      json::Value view = request_view(*it);
      // The agent must quote the digest of the request as it stands now, so a decision made on
      // other details, or under an earlier epoch, is refused and the request stays pending.
      if (text(body, "binding_digest") != text(view, "binding_digest") ||
          text(body, "registration_epoch") != epoch) {
        return status_reply(409);
      }
      const json::Value* approve = body.find("approve");
      // A state set by the test wins over the agent's choice. Without one, only a true boolean
      // approves; a missing member or another type rejects.
      view["state"] = !decision_state.empty()                                ? decision_state
                      : approve && approve->if_bool() && *approve->if_bool() ? "approved"
                                                                             : "rejected";
      // The view was built beforehand because erasing destroys the request it describes. No use of
      // the iterator follows, which would be invalid.
      access_requests.erase(it);
      decided(request_id, *view["state"].if_string());
      return json_reply(view);
    }
    // Reached for an id that was decided, cancelled or never listed; the three cases look the same
    // to the agent.
    return status_reply(410);
  }

  Reply relay(const Request& r) {
    if (bearer_hash(r) != worker_hash || worker_revoked) return status_reply(401);
    char route[37];
    // The pieces make a version 4 UUID of 36 characters, which with the closing zero byte fills
    // the buffer. Dropping one digit from the third and fourth groups makes room for the fixed 4
    // and 8.
    std::snprintf(route, sizeof route, "%s-%s-4%s-8%s-%s", random_hex(4).c_str(),
                  random_hex(2).c_str(), random_hex(2).substr(1).c_str(),
                  random_hex(2).substr(1).c_str(), random_hex(6).c_str());
    const std::string ticket = random_hex(32);
    relay_tickets.push_back(ticket);
    return json_reply(
        json::Object{{"ticket", ticket},
                     {"binding", json::Object{{"route_id", std::string(route)},
                                              {"computer_id", computer_id},
                                              {"registration_epoch", epoch},
                                              {"fingerprint", fingerprint},
                                              {"expires_at", wall_ms() + relay_lifetime_ms}}}});
  }
};

// An HttpServer under a name nested in FakeControlPlane, with the inherited constructors and no
// behaviour of its own.
class FakeControlPlane::Server : public HttpServer {
 public:
  using HttpServer::HttpServer;
};

// The servers come first because the addresses need their port numbers. Without TLS one server
// serves everyone and both addresses are equal; with TLS a second, plain server is opened for the
// agent. Both run the same answer on the same state.
FakeControlPlane::FakeControlPlane(std::shared_ptr<boost::asio::ssl::context> tls)
    : state_(std::make_unique<State>()) {
  // Decided before tls is moved into the server, since the pointer is empty afterwards.
  const std::string scheme = tls ? "https" : "http";
  server_ =
      std::make_unique<Server>([this](const Request& r) { return answer(r); }, std::move(tls));
  state_->base_url = scheme + "://127.0.0.1:" + std::to_string(server_->port()) + "/control-plane";
  state_->agent_url = state_->base_url;
  if (scheme == "https") {
    agent_door_ = std::make_unique<Server>([this](const Request& r) { return answer(r); }, nullptr);
    state_->agent_url =
        "http://127.0.0.1:" + std::to_string(agent_door_->port()) + "/control-plane";
  }
  desktop_ =
      std::make_unique<DesktopModel>(scheme + "://127.0.0.1:" + std::to_string(server_->port()));
}

// The servers' handlers use this object, its state and the desktop model, so the servers are
// destroyed explicitly while those members still exist.
FakeControlPlane::~FakeControlPlane() {
  agent_door_.reset();
  server_.reset();
}

// Read without the lock, as base_url is, because both addresses are set in the constructor and not
// changed later.
std::string FakeControlPlane::agent_base_url() const {
  return state_->agent_url;
}

std::size_t FakeControlPlane::approvals() const {
  std::lock_guard lock(state_->mutex);
  return state_->approvals;
}

std::string FakeControlPlane::base_url() const {
  return state_->base_url;
}

// The reply is keyed by path alone, whatever the method. It replaces the built-in handling, so a
// scripted request is recorded but changes no other state.
void FakeControlPlane::script(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[path].push_back(std::move(reply));
}

std::vector<Request> FakeControlPlane::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeControlPlane::count(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const Request& r : state_->requests) n += r.path == path;
  return n;
}

// Waits until the path has been requested at least count times since the start, earlier requests
// included, and returns false if the limit passes first. The handler holds the mutex until its
// reply is ready, so on success the effects of the counted requests are already visible.
bool FakeControlPlane::wait_for(const std::string& path, std::size_t count,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const Request& r : state_->requests) n += r.path == path;
    return n >= count;
  });
}

std::string FakeControlPlane::last_binding_digest() const {
  std::lock_guard lock(state_->mutex);
  return state_->binding_digest;
}

// Links the computer directly, without the owner's request and its digest check. The approvals
// count does not change; the agent's next poll reads "linked".
void FakeControlPlane::approve(std::string account_id, std::string registration_epoch) {
  std::lock_guard lock(state_->mutex);
  state_->approved = true;
  state_->account_id = std::move(account_id);
  state_->epoch = std::move(registration_epoch);
}

// Starts from a computer that is already linked, skipping enrollment: a sync with the credential
// behind the given hash works at once.
void FakeControlPlane::register_worker(std::string computer_id, std::string account_id,
                                       std::string epoch, std::string worker_credential_hash,
                                       std::string fingerprint) {
  std::lock_guard lock(state_->mutex);
  state_->approved = true;
  state_->computer_id = std::move(computer_id);
  state_->account_id = std::move(account_id);
  state_->epoch = std::move(epoch);
  state_->worker_hash = std::move(worker_credential_hash);
  state_->fingerprint = std::move(fingerprint);
}

// Replaces the whole list and the revision. The two are stored as given, so the caller keeps the
// grants' revisions in step with the desired one.
void FakeControlPlane::set_grants(std::uint64_t desired_revision, std::vector<FakeGrant> grants) {
  std::lock_guard lock(state_->mutex);
  state_->desired = desired_revision;
  state_->grants = std::move(grants);
}

void FakeControlPlane::set_requests(std::vector<FakeAccessRequest> requests,
                                    std::int64_t server_time_ms) {
  std::lock_guard lock(state_->mutex);
  state_->access_requests = std::move(requests);
  state_->server_time = server_time_ms;
}

void FakeControlPlane::set_computer_listing(std::string name, std::vector<std::string> endpoints) {
  std::lock_guard lock(state_->mutex);
  state_->listed_name = std::move(name);
  state_->listed_endpoints = std::move(endpoints);
}

// Changes only what the desktop reads. The pending list and the grants stay as they are, and an
// unknown id is ignored.
void FakeControlPlane::set_access_state(const std::string& request_id, std::string state) {
  std::lock_guard lock(state_->mutex);
  auto known = state_->desktop_access.find(request_id);
  if (known != state_->desktop_access.end()) known->second.state = std::move(state);
}

// The ids come in the sorted order of the map, not in the order the requests were made.
std::vector<std::string> FakeControlPlane::access_request_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, d] : state_->desktop_access) ids.push_back(id);
  return ids;
}

// Marks the computer removed and revokes its grants in one new revision. With desired at 4 they
// all move to 5; the agent learns of it by sync, and its credential ends once it reports 5.
void FakeControlPlane::remove_computer() {
  std::lock_guard lock(state_->mutex);
  state_->removed = true;
  state_->desired += 1;
  for (FakeGrant& g : state_->grants) {
    g.revoked = true;
    g.revision = state_->desired;
  }
}

void FakeControlPlane::set_rotation_answer(std::string answer) {
  std::lock_guard lock(state_->mutex);
  state_->rotation_answer = std::move(answer);
}

std::uint16_t FakeControlPlane::port() const {
  return server_->port();
}

// Applies to tickets issued from now on; those already handed out keep their expiry.
void FakeControlPlane::set_relay_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->relay_lifetime_ms = lifetime.count();
}

std::vector<std::string> FakeControlPlane::relay_tickets() const {
  std::lock_guard lock(state_->mutex);
  return state_->relay_tickets;
}

void FakeControlPlane::set_decision_state(std::string state) {
  std::lock_guard lock(state_->mutex);
  state_->decision_state = std::move(state);
}

void FakeControlPlane::revoke_worker() {
  std::lock_guard lock(state_->mutex);
  state_->worker_revoked = true;
}

std::string FakeControlPlane::identity_token_endpoint() const {
  return desktop_->token_endpoint();
}

std::string FakeControlPlane::identity_client_id() const {
  return desktop_->client_id();
}

void FakeControlPlane::set_desktop_account(std::string account_id, std::string email) {
  desktop_->set_account(std::move(account_id), std::move(email));
}

void FakeControlPlane::set_session_lifetime(std::chrono::milliseconds lifetime) {
  desktop_->set_session_lifetime(lifetime);
}

DesktopSignIn FakeControlPlane::desktop_sign_in() {
  return desktop_->sign_in();
}

std::string FakeControlPlane::issue_authorization_code(std::string code_challenge) {
  return desktop_->issue_code(std::move(code_challenge));
}

void FakeControlPlane::revoke_sessions() {
  desktop_->revoke_sessions();
}

std::vector<std::string> FakeControlPlane::accepted_sessions() const {
  return desktop_->accepted_sessions();
}

std::string FakeControlPlane::account_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->account_id;
}

std::string FakeControlPlane::registration_epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

std::uint64_t FakeControlPlane::reported_applied_revision() const {
  std::lock_guard lock(state_->mutex);
  return state_->reported_applied;
}

// The order of the steps matters. Recording comes first, so refused and scripted requests are
// counted too. Desktop paths are settled before the body is parsed, because their GET requests
// need not carry JSON. The desktop model is called with this mutex held and does not call back, so
// the two locks are taken in one order.
Reply FakeControlPlane::answer(const Request& r) {
  std::lock_guard lock(state_->mutex);
  state_->requests.push_back(r);
  state_->arrived.notify_all();
  if (auto queued = state_->scripted.find(r.path);
      queued != state_->scripted.end() && !queued->second.empty()) {
    Reply reply = std::move(queued->second.front());
    queued->second.pop_front();
    return reply;
  }
  if (auto desktop = desktop_->answer(r)) return *desktop;
  constexpr std::string_view kEnrollments = "/api/v1/computers/enrollments/";
  constexpr std::string_view kApprove = "/approve";
  // The size test demands an id between the two parts. Without it a path where they share a slash,
  // ending in "enrollments/approve", would pass and make the length below wrap around.
  if (const std::string_view path = r.path; path.starts_with(kEnrollments) &&
                                            path.ends_with(kApprove) &&
                                            path.size() > kEnrollments.size() + kApprove.size()) {
    if (r.method != "POST") return status_reply(405);
    auto owner = desktop_->authorize(r);
    if (!owner) return status_reply(401);
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return status_reply(400);
    const std::string id(
        path.substr(kEnrollments.size(), path.size() - kEnrollments.size() - kApprove.size()));
    return state_->owner_approval(id, *body, *owner);
  }
  if (r.path == "/api/v1/computers" || r.path.starts_with("/api/v1/access-requests/") ||
      (r.path.starts_with("/api/v1/computers/") && r.path.ends_with("/access-requests"))) {
    auto viewer = desktop_->authorize(r);
    if (!viewer) return status_reply(401);
    if (auto access = state_->desktop_access_route(r, *viewer)) return *access;
  }
  auto body = json::parse(r.body);
  // From here on a body that is not JSON gives 400 whatever the path, even where the handler, such
  // as poll or relay, does not look at it.
  if (!body) return status_reply(400);
  if (r.path == "/api/v1/computers/enrollments") return state_->enrollment(*body);
  if (r.path == "/api/v1/computers/enrollments/" + state_->enrollment_id + "/poll") {
    return state_->poll(r);
  }
  if (r.path == "/api/v1/agent/sync") return state_->sync(r, *body);
  if (r.path == "/api/v1/agent/credential-rotations") return state_->rotation(r, *body);
  if (r.path == "/api/v1/agent/relay") return state_->relay(r);
  constexpr std::string_view kDecisions = "/api/v1/agent/access-requests/";
  constexpr std::string_view kDecision = "/decision";
  const std::string_view path = r.path;
  // As for approvals, the size test rules out an empty id and overlapping ends.
  if (path.starts_with(kDecisions) && path.ends_with(kDecision) &&
      path.size() > kDecisions.size() + kDecision.size()) {
    const std::string id(
        path.substr(kDecisions.size(), path.size() - kDecisions.size() - kDecision.size()));
    return state_->decision(r, id, *body);
  }
  return status_reply(404);
}

}  // namespace orbivel_fakes
