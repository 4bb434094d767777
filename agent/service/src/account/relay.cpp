// Relay tickets: where the relay gateway is, and the ticket and binding to present there.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "access/forms.hpp"
#include "account/account.hpp"
#include "account/enrollment.hpp"
#include "net/addresses.hpp"

namespace orbivel_agent::account {
namespace {

namespace json = support::json;

// Longest accepted time between now and a binding's expiry, in the unit of now().
constexpr std::int64_t kLongestBinding = 960'000;

// Covers the whole IPv4 range whose first byte is 127, the IPv6 loopback address and the name
// localhost. Names are not resolved.
bool is_loopback_host(const boost::urls::url& url) {
  if (url.host_type() == boost::urls::host_type::ipv4)
    return url.host_ipv4_address().to_bytes()[0] == 127;
  if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().is_loopback();
  return url.host() == "localhost";
}

// Derives the gateway from the account url. The reference starts with a slash, so resolving it
// replaces the path and drops the query while host and port stay: a base with path /x and query
// y=1 ends up with path /relay/api/v1/ and no query.
support::Expected<std::string, Error> gateway_url(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return support::unexpected(Error(parsed.error().message()));
  auto reference = boost::urls::parse_relative_ref("/relay/api/v1/");
  if (!reference) return support::unexpected(Error(reference.error().message()));
  boost::urls::url url(*parsed);
  auto resolved = url.resolve(*reference);
  if (!resolved) return support::unexpected(Error(resolved.error().message()));
  // The websocket scheme keeps the protection of the base: https becomes wss, and plain ws is
  // possible only towards a loopback host.
  if (url.scheme() == "https") {
    url.set_scheme("wss");
  } else if (url.scheme() == "http" && is_loopback_host(url)) {
    url.set_scheme("ws");
  } else {
    return support::unexpected(Error("Invalid relay gateway"));
  }
  return std::string(url.buffer());
}

// The ticket reply, checked against this computer and its registration.
support::Expected<RelayRegistration, Error> registration_from(const Saved& record,
                                                              const std::string& epoch,
                                                              const json::Value& reply) {
  const json::Value* ticket = reply.find("ticket");
  const json::Value* binding_value = reply.find("binding");
  if (!ticket || !ticket->if_string()) return support::unexpected(Error("missing field `ticket`"));
  if (!binding_value) return support::unexpected(Error("missing field `binding`"));
  auto binding = orbivel_relay_grants::read_binding_value(*binding_value);
  if (!binding) return support::unexpected(Error(binding.error().message()));

  const std::int64_t at = now();
  // The binding must name this computer, registration and fingerprint, and carry no grant id. Its
  // expiry must lie ahead but not too far: with now at 1'000'000, an expiry of 1'960'000 passes,
  // while 1'000'000 and 1'960'001 fail.
  if (!access::valid_hash(*ticket->if_string()) ||
      binding->computer_id.to_string() != record.computer_id ||
      binding->registration_epoch.to_string() != epoch ||
      binding->fingerprint != record.fingerprint || binding->grant_id ||
      !(at < binding->expires_at && binding->expires_at <= at + kLongestBinding)) {
    return support::unexpected(Error("Unexpected Agent relay binding"));
  }
  // The address comes from the saved url, not from the reply, so a reply cannot send the ticket to
  // another host.
  auto url = gateway_url(record.url);
  SUPPORT_RETURN_IF_ERROR(url);
  return RelayRegistration{std::move(*url), *ticket->if_string(),
                           std::make_shared<const orbivel_relay_grants::Binding>(*binding)};
}

}  // namespace

// An empty result means there is nothing to register: the computer is not linked, was removed or
// unlinked, or the service answered 403. Other problems are failures. It takes no operation lock
// and works on a copy of the record.
boost::asio::awaitable<support::Expected<std::optional<RelayRegistration>, Failure>>
Account::relay_registration() {
  using Result = support::Expected<std::optional<RelayRegistration>, Failure>;
  const Saved record = saved();
  if (!record.worker || !record.worker->registration_epoch || record.worker->terminal_complete) {
    co_return Result(std::nullopt);
  }
  const std::string epoch = *record.worker->registration_epoch;
  auto hosted = access_->hosted_revision(epoch);
  SUPPORT_CO_RETURN_IF_ERROR(hosted);
  if (hosted->unlinked) co_return Result(std::nullopt);

  // Built before the call: g++ 12 cannot keep a braced list alive across co_await.
  const json::Value body = json::Object{{"registration_epoch", epoch}};
  auto reply = co_await remote(record, "/api/v1/agent/relay", record.worker->credential, body);
  // Must precede the general error check, which would report the 403 as a failure.
  if (!reply && is_status(reply.error(), 403)) co_return Result(std::nullopt);
  SUPPORT_CO_RETURN_IF_ERROR(reply);

  auto registration = registration_from(record, epoch, *reply);
  SUPPORT_CO_RETURN_IF_ERROR(registration);
  co_return Result(std::move(*registration));
}

}  // namespace orbivel_agent::account
