// Runs one hosted request for the saved account, then prints "done <kind or ok>" and exits.
//   desktop_account_renew_child <base url> <trust anchors file> <account id> secret|file:<dir>
// A test kills it while the identity provider holds the refresh reply back.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "account/account.hpp"
#include "file_store.hpp"

namespace account = orbivel_desktop::account;
namespace hosted = orbivel_desktop::account::hosted;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::ifstream anchors(argv[2]);
  const std::string pem((std::istreambuf_iterator<char>(anchors)),
                        std::istreambuf_iterator<char>());
  const std::string store_kind = argv[4];
  std::shared_ptr<account::CredentialStore> store;
  if (store_kind == "secret") {
    store = account::make_secret_service_store();
  } else if (store_kind.starts_with("file:")) {
    store = std::make_shared<account::testing::FileCredentialStore>(store_kind.substr(5));
  } else {
    return 2;
  }
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  hosted::Settings settings;
  settings.base_url = argv[1];
  settings.trust_anchors_pem = pem;
  account::AccountState state({store, blocking.get_executor(), settings});
  std::string outcome = "none";
  boost::asio::co_spawn(
      io, state.hosted_request(argv[3], hosted::Method::get, "/api/v1/me"),
      [&](std::exception_ptr e, support::Expected<support::json::Value, hosted::Error> r) {
        if (e) {
          outcome = "exception";
        } else {
          outcome = r ? "ok" : std::to_string(static_cast<int>(r.error().kind));
        }
      });
  io.run();
  std::printf("done %s\n", outcome.c_str());
  std::fflush(stdout);
  blocking.join();
  return 0;
}
