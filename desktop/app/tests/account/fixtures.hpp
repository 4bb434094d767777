// Shared pieces of the account tests: a runtime with a blocking pool, a sample account, and the
// control-plane stand-in over real TLS with a certificate authority made for the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "account/account.hpp"
#include "fake_catalog/fake_catalog.hpp"
#include "fake_control_plane/control_plane.hpp"
#include "support/async/testing/run.hpp"

namespace orbivel_desktop::account::testing {

inline SavedAccount sample_account() {
  SavedAccount a;
  a.account = {"acct_0001", "user@example.test"};
  a.refresh_token = "rt_old";
  a.session_token = "st_old";
  a.expires_at = 1'900'000'000'000;
  a.configuration = {"client_orbivel_test", "https://id.example.test/authorize",
                     "https://id.example.test/token"};
  return a;
}

// An io_context to run coroutines on and a one-thread blocking pool beside it.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{1};
  ~Runtime() { blocking.join(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return support::async::testing::run(io, std::move(task));
  }
};

// The stand-in on https://127.0.0.1:<port>, trusted through `authority_pem` only.
struct TlsControlPlane {
  explicit TlsControlPlane(std::vector<std::string> names = {"127.0.0.1"})
      : authority(fake_catalog::make_test_authority(names)), plane(server_context(authority)) {}

  static std::shared_ptr<boost::asio::ssl::context> server_context(
      const fake_catalog::TestAuthority& authority) {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    context->use_certificate_chain(boost::asio::buffer(authority.server.certificate_pem));
    context->use_private_key(boost::asio::buffer(authority.server.key_pem),
                             boost::asio::ssl::context::pem);
    return context;
  }

  hosted::Settings settings() const {
    hosted::Settings s;
    s.base_url = plane.base_url();
    s.trust_anchors_pem = authority.authority_pem;
    return s;
  }

  // A saved account as a finished sign-in against this stand-in leaves it.
  SavedAccount signed_in() {
    auto sign_in = plane.desktop_sign_in();
    SavedAccount a;
    a.account = {"acct_0001", "user@example.test"};
    a.refresh_token = sign_in.refresh_token;
    a.session_token = sign_in.session_token;
    a.expires_at = sign_in.expires_at;
    a.configuration = {plane.identity_client_id(), "https://127.0.0.1/authorize",
                       plane.identity_token_endpoint()};
    return a;
  }

  fake_catalog::TestAuthority authority;
  orbivel_fakes::FakeControlPlane plane;
};

}  // namespace orbivel_desktop::account::testing
