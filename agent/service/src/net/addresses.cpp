/*
 * Turns a listen address and the machine's network interfaces into the host names and address:port
 * strings by which the agent can be reached. Address text is parsed into a binary form, filtered
 * by family and reachability, ordered by preference, stripped of repeats and formatted back to
 * text. A concrete listen address stands for itself, while a wildcard or unparsable one falls back
 * to the interface list. The overloads without an interface list take a fresh snapshot from the
 * system and pass it on, so no state is kept between calls.
 */
#include "net/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

namespace orbivel_agent::net {
namespace {

struct Ip {
  bool v6 = false;
  // For IPv4 the other twelve stay zero, which matters because equality and ordering compare the
  // whole array.
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static std::optional<Ip> parse(const std::string& text) {
    Ip ip;
    if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
    ip.v6 = true;
    if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
  }

  // Gives the normalized spelling, so two spellings of one IPv6 address come out as the same
  // string and can be matched as text later.
  std::string text() const {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer.data(), buffer.size());
    return buffer.data();
  }

  bool unspecified() const {
    auto end = bytes.begin() + (v6 ? 16 : 4);
    return std::all_of(bytes.begin(), end, [](std::uint8_t b) { return b == 0; });
  }
  bool loopback() const {
    if (!v6) return bytes[0] == 127;
    return std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
           bytes[15] == 1;
  }
  bool link_local() const {
    if (!v6) return bytes[0] == 169 && bytes[1] == 254;
    // This is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf
    // match (0xbf & 0xc0 is 0x80) and fec0 does not.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  }
  // Reachable from other machines: what the agent advertises.
  bool usable() const { return !unspecified() && !loopback() && !link_local(); }

  // Lower is preferred: home networks (192.*), then offices (10.*), other IPv4, then IPv6.
  std::uint8_t lan_rank() const {
    if (v6) return 3;
    if (bytes[0] == 192) return 0;
    if (bytes[0] == 10) return 1;
    return 2;
  }

  bool operator==(const Ip&) const = default;
};

// IPv4 before IPv6, each by its bytes as a big-endian number.
bool address_less(const Ip& a, const Ip& b) {
  return std::tie(a.v6, a.bytes) < std::tie(b.v6, b.bytes);
}

// The interface addresses that are not on virtual interfaces, in the list's order.
std::vector<Ip> collect(std::span<const InterfaceAddress> interfaces) {
  std::vector<Ip> ips;
  for (const auto& entry : interfaces) {
    if (is_virtual_interface(entry.name)) continue;
    if (auto ip = Ip::parse(entry.ip)) ips.push_back(*ip);
  }
  return ips;
}

std::optional<Ip> specified_ip(const data_directory::SocketAddress& listen) {
  auto ip = Ip::parse(listen.ip());
  if (!ip || ip->unspecified()) return std::nullopt;
  return ip;
}

bool listens_on_v6(const data_directory::SocketAddress& listen) {
  auto ip = Ip::parse(listen.ip());
  return ip ? ip->v6 : listen.is_v6();
}

std::vector<Ip> lan_ips(const data_directory::SocketAddress& listen,
                        std::span<const InterfaceAddress> interfaces) {
  std::vector<Ip> candidates;
  if (auto ip = specified_ip(listen)) {
    candidates.push_back(*ip);
  } else {
    candidates = collect(interfaces);
  }
  bool v6 = listens_on_v6(listen);
  // Only the listener's own family is kept: a :: listener lists IPv6 addresses and no IPv4 ones.
  std::erase_if(candidates, [&](const Ip& ip) { return ip.v6 != v6 || !ip.usable(); });
  std::stable_sort(candidates.begin(), candidates.end(), [](const Ip& a, const Ip& b) {
    if (a.lan_rank() != b.lan_rank()) return a.lan_rank() < b.lan_rank();
    return address_less(a, b);
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

std::string socket_text(const Ip& ip, std::uint16_t port) {
  // Brackets keep the colons of an IPv6 address apart from the port, as in [2001:db8::1]:8080.
  std::string text = ip.v6 ? "[" + ip.text() + "]" : ip.text();
  return text + ":" + std::to_string(port);
}

}  // namespace

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  // A failed query looks the same to callers as a machine without addresses.
  if (::getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs reports interfaces that have no address with a null ifa_addr, so this check must
    // come before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    const void* bytes = nullptr;
    int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, bytes, buffer.data(), buffer.size()) == nullptr) continue;
    addresses.push_back({entry->ifa_name, buffer.data()});
  }
  ::freeifaddrs(list);
  return addresses;
}

bool is_virtual_interface(std::string_view name) {
  // These are prefixes, not whole names: "veth" covers veth12ab, while br0 is kept because "br-"
  // includes the hyphen.
  for (std::string_view prefix : {"docker", "veth", "br-", "virbr", "tun", "tap", "lo"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> lan_addresses(const data_directory::SocketAddress& listen,
                                       std::span<const InterfaceAddress> interfaces,
                                       const AddressLimits& limits) {
  std::vector<std::string> texts;
  for (const Ip& ip : lan_ips(listen, interfaces)) {
    // Checked before adding, so a limit of zero gives an empty list. The list is already in
    // preference order, so the cut drops the least preferred.
    if (texts.size() == limits.max_lan_addresses) break;
    texts.push_back(socket_text(ip, listen.port));
  }
  return texts;
}

std::vector<std::string> lan_addresses(const data_directory::SocketAddress& listen,
                                       const AddressLimits& limits) {
  return lan_addresses(listen, interface_addresses(), limits);
}

std::vector<std::string> current_lan_addresses(const data_directory::SocketAddress& listen) {
  return lan_addresses(listen);
}

std::vector<std::string> derive_hosts(const data_directory::SocketAddress& listen,
                                      std::span<const InterfaceAddress> interfaces) {
  std::vector<std::string> hosts{"localhost", "127.0.0.1"};
  if (auto ip = specified_ip(listen)) {
    hosts.push_back(ip->text());
    return hosts;
  }
  std::vector<Ip> ips = collect(interfaces);
  std::erase_if(ips, [](const Ip& ip) { return ip.v6 || !ip.usable(); });
  // Within one rank the interfaces keep the order in which they were listed.
  std::stable_sort(ips.begin(), ips.end(),
                   [](const Ip& a, const Ip& b) { return a.lan_rank() < b.lan_rank(); });
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  for (const Ip& ip : ips) hosts.push_back(ip.text());
  return hosts;
}

std::vector<std::string> derive_hosts(const data_directory::SocketAddress& listen) {
  return derive_hosts(listen, interface_addresses());
}

std::vector<std::string> identity_host_names(const data_directory::SocketAddress& bound,
                                             std::span<const InterfaceAddress> interfaces,
                                             const AddressLimits& limits) {
  // Most preferred first, so that a cap drops the least useful names.
  std::vector<std::string> candidates{"localhost", "127.0.0.1", "::1"};
  for (auto& host : derive_hosts(bound, interfaces)) candidates.push_back(std::move(host));
  for (const Ip& ip : lan_ips(bound, interfaces)) candidates.push_back(ip.text());
  // Asking again as if bound to the wildcard adds the machine's usable IPv4 addresses even when
  // the real listener is bound to one address. They come last, so the cap drops them first.
  const data_directory::SocketAddress wildcard;  // 0.0.0.0:0
  for (auto& host : derive_hosts(wildcard, interfaces)) candidates.push_back(std::move(host));

  std::vector<std::string> names;
  for (auto& candidate : candidates) {
    // Repeats and link-local addresses are skipped before the cap is tested, so they use up none
    // of it.
    if (std::find(names.begin(), names.end(), candidate) != names.end()) continue;
    auto ip = Ip::parse(candidate);
    if (ip && ip->link_local()) continue;
    if (names.size() >= std::max<std::size_t>(limits.max_host_names, 3)) break;
    names.push_back(std::move(candidate));
  }
  // Preference order has done its work once the cap is applied; sorting makes the same set of
  // names always give the same list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orbivel_agent::net
