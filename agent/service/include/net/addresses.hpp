// Where this agent can be reached: the local-network addresses it advertises for its listener
// and the host names its identity certificate must carry, computed from the machine's network
// interfaces.
//
// Each call that takes no interface list enumerates the interfaces afresh, so the answers follow
// the machine's current network configuration; the forms that take a list are for callers (and
// tests) that already hold one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_directory/socket_address.hpp"

namespace orbivel_agent::net {

// One address of one network interface, as the operating system lists it.
struct InterfaceAddress {
  std::string name;
  std::string ip;  // IPv4 dotted or IPv6 text, without brackets or scope
};

struct AddressLimits {
  // The identity's host names: its certificate, inside a record read back through a 16 KiB
  // bound, must never outgrow that bound however many addresses a machine has.
  std::size_t max_host_names = 32;
  // Advertised addresses, which the runtime record carries beside the certificate.
  std::size_t max_lan_addresses = 32;
};

// Every address of every interface, in the operating system's order; empty when the
// enumeration fails.
std::vector<InterfaceAddress> interface_addresses();

// Containers, bridges, tunnels and loopback: "docker", "veth", "br-", "virbr", "tun", "tap",
// "lo" as case-sensitive name prefixes.
bool is_virtual_interface(std::string_view name);

// The listener's addresses on the local network as "a.b.c.d:port" or "[v6]:port": the listen IP
// itself when it is specified, else the non-virtual interface addresses of the listener's
// family; loopback, link-local and unspecified addresses left out; 192.* before 10.* before
// other IPv4 before IPv6, then by address; no duplicates.
std::vector<std::string> lan_addresses(const data_directory::SocketAddress& listen,
                                       std::span<const InterfaceAddress> interfaces,
                                       const AddressLimits& limits = {});
std::vector<std::string> lan_addresses(const data_directory::SocketAddress& listen,
                                       const AddressLimits& limits = {});
// The account link's name for the same list.
std::vector<std::string> current_lan_addresses(const data_directory::SocketAddress& listen);

// Host names for the identity certificate of a listener: "localhost", "127.0.0.1", then the
// listen IP when specified, else the non-virtual IPv4 interface addresses (not loopback,
// link-local or unspecified) by LAN rank, keeping the interface order within a rank.
std::vector<std::string> derive_hosts(const data_directory::SocketAddress& listen,
                                      std::span<const InterfaceAddress> interfaces);
std::vector<std::string> derive_hosts(const data_directory::SocketAddress& listen);

// All the names the identity is made for when the listener is bound to `bound`: derive_hosts of
// the bound address and of the wildcard address, the IP of each LAN address, and "::1"; sorted
// as texts without duplicates. Link-local addresses are left out, and past `max_host_names` the
// least preferred names are dropped (the loopback names are always kept).
std::vector<std::string> identity_host_names(const data_directory::SocketAddress& bound,
                                             std::span<const InterfaceAddress> interfaces,
                                             const AddressLimits& limits = {});

}  // namespace orbivel_agent::net
