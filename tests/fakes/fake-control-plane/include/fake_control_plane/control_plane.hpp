// A hosted control plane standing in on loopback, for tests of the account link.
//
// It serves the routes the agent calls below "http://127.0.0.1:<port>/control-plane" from a
// small model of an account: enrollments that a test approves, a registration with its worker
// credential (rotations included), hosted grants and relayed access requests that a test sets,
// and relay tickets. A test can also queue scripted answers per path, served before the model.
// Everything the agent must agree with (enrollment digest, request digests and codes) is
// computed here on its own, from the documented field lists, with OpenSSL's SHA-256.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json/value.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orbivel_fakes {

struct Request {
  std::string path;           // below the base path, e.g. "/api/v1/agent/sync"
  std::string authorization;  // the whole header, "" when absent
  std::string user_agent;     // "" when absent
  std::string body;
  std::string method;           // "GET", "POST", ...
  std::string idempotency_key;  // "" when absent
};

struct Reply {
  std::uint16_t status = 200;
  std::string body;
  bool chunked = false;                           // send the body without a content length
  std::optional<std::uint64_t> announced_length;  // a content length other than the body's
  std::chrono::milliseconds delay{0};             // before the reply head
};

struct FakeGrant {
  std::string grant_id;
  std::string installation_id;
  std::string name;
  std::optional<std::string> credential_hash;
  bool revoked = false;
  std::uint64_t revision = 1;
};

// A relayed access request as the control plane builds it; its digest and code come from here.
struct FakeAccessRequest {
  std::string request_id;
  std::string installation_id;
  std::string grant_id;
  std::string credential_hash;
  std::string device_name;
  std::int64_t expires_at = 0;
};

// What a finished browser sign-in leaves the desktop with.
struct DesktopSignIn {
  std::string refresh_token;
  std::string session_token;
  std::int64_t expires_at = 0;  // Unix milliseconds
};

class DesktopModel;

// SHA-256 over label, 0, then (u32 big-endian length, bytes) per field: lowercase hex.
std::string labelled_sha256(const std::string& label, const std::vector<std::string>& fields);

class FakeControlPlane {
 public:
  // With `tls`, the control plane serves https with that server configuration.
  explicit FakeControlPlane(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  std::string base_url() const;  // "http(s)://127.0.0.1:<port>/control-plane"
  std::uint16_t port() const;
  // Where the agent reaches the same account: over https the desktop's door stays TLS while
  // the agent, which takes plain http only on loopback, gets a plain door of its own. Without
  // TLS it is base_url().
  std::string agent_base_url() const;

  // The next request to `path` gets this answer instead of the model's.
  void script(const std::string& path, Reply reply);

  // Every request received, oldest first.
  std::vector<Request> requests() const;
  std::size_t count(const std::string& path) const;
  // Waits until `count` requests to `path` have arrived; false when `limit` passed first.
  bool wait_for(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const;

  // --- The account model ------------------------------------------------------------------
  // The enrollment digest of the last enrollment received, computed here.
  std::string last_binding_digest() const;
  // Approves the waiting enrollment: polls answer "linked" from now on.
  void approve(std::string account_id, std::string registration_epoch);
  // The owner's approval through the desktop's door, "POST /api/v1/computers/enrollments/{id}/
  // approve" with a live session: it must name the enrollment received last (else 404) with its
  // binding digest and user code (else 409), and links it to the session's account under a new
  // registration epoch, as approve() does; only that account lists the computer. Before any
  // enrollment arrived (an agent scripted by the test) an approval is answered 200 and changes
  // nothing. approvals() counts those the enrollment took.
  std::size_t approvals() const;
  // A registration that already exists (as after a restart): syncs with this worker
  // credential hash are answered.
  void register_worker(std::string computer_id, std::string account_id, std::string epoch,
                       std::string worker_credential_hash, std::string fingerprint);
  void set_grants(std::uint64_t desired_revision, std::vector<FakeGrant> grants);
  void set_requests(std::vector<FakeAccessRequest> requests, std::int64_t server_time_ms);
  // The account removes the computer: syncs say "unlinked"; once the agent reports the
  // applied revision, the worker credential is revoked (401).
  void remove_computer();
  // How the rotation announcement is answered: "pending", "committed", 409 or 410.
  void set_rotation_answer(std::string answer);
  // The state a decision leaves its request in; empty: "approved" or "rejected" as decided.
  void set_decision_state(std::string state);
  // How long the relay bindings of tickets issued from now on last (600 s unless set).
  void set_relay_lifetime(std::chrono::milliseconds lifetime);
  // Relay tickets issued so far, oldest first.
  std::vector<std::string> relay_tickets() const;
  // Revokes the worker credential at once (syncs answer 401).
  void revoke_worker();

  // --- The desktop's side ------------------------------------------------------------------
  // Beside the control plane stands an identity provider on the same port: its token endpoint
  // (JSON grants) takes single-use authorization codes (S256) and refresh tokens that rotate, a
  // used one answering 400; its access tokens log in once at "/api/v1/auth/login". The desktop's
  // routes ("/api/v1/auth/config", "/api/v1/me", enrollment approval) check the session bearer.
  std::string identity_token_endpoint() const;  // "https://127.0.0.1:<port>/idp/token"
  std::string identity_client_id() const;
  void set_desktop_account(std::string account_id, std::string email);
  // Sessions issued from now on last this long (one hour unless set).
  void set_session_lifetime(std::chrono::milliseconds lifetime);
  // A new refresh token and session, as the sign-in's code exchange and login would give.
  DesktopSignIn desktop_sign_in();
  // A single-use code whose exchange must present the verifier of this S256 challenge.
  std::string issue_authorization_code(std::string code_challenge);
  // Every session issued so far is refused from now on (401).
  void revoke_sessions();
  // The session tokens the desktop routes accepted, oldest first.
  std::vector<std::string> accepted_sessions() const;

  // The desktop's access requests: "GET /api/v1/computers" lists the registered computer (its
  // name and endpoints set here); requests the desktop creates reach the agent's sync as
  // pending, a DELETE cancels a pending one (409 otherwise), and an approval through the agent
  // adds the grant and reads "approved" until the agent applies it, then "ready".
  void set_computer_listing(std::string name, std::vector<std::string> endpoints);
  void set_access_state(const std::string& request_id, std::string state);
  std::vector<std::string> access_request_ids() const;

  std::string account_id() const;
  std::string registration_epoch() const;
  std::uint64_t reported_applied_revision() const;  // from the last sync received

 private:
  struct State;
  Reply answer(const Request& request);

  std::unique_ptr<State> state_;
  std::unique_ptr<DesktopModel> desktop_;
  class Server;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Server> agent_door_;  // plain http beside a TLS server_, else null
};

}  // namespace orbivel_fakes
