/*
 * Checks how a listen address and a table of network interfaces become the ip:port strings
 * advertised on the LAN, the list of derived hosts and the merged host names of an identity.
 * listen() builds the address for each case. A wildcard address makes the functions draw on the
 * table, while a specific one replaces the table in the first two results. The tables are written
 * by hand, so the outcome does not depend on the machine, except in the last test, which reads the
 * real interfaces. Matchers compare order as well as content, so a change in ranking fails here.
 */
#include "net/addresses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orbivel_agent::net {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A colon marks the ip as IPv6, which needs brackets before the port: "2001:db8::1" becomes
// "[2001:db8::1]:43100". The parse result is dereferenced directly, so pass only valid literals.
data_directory::SocketAddress listen(std::string ip, std::uint16_t port = 43100) {
  const bool v6 = ip.find(':') != std::string::npos;
  return *data_directory::parse_socket_address((v6 ? "[" + ip + "]" : ip) + ":" +
                                               std::to_string(port));
}

// The 10.x address stands before the 192.168.x one on purpose: code that merely kept the table's
// order would fail the ranking checks.
const std::vector<InterfaceAddress> kHome = {{"lo", "127.0.0.1"},
                                             {"eth0", "10.0.0.5"},
                                             {"wlan0", "192.168.1.20"},
                                             {"docker0", "172.17.0.1"}};

TEST(LanAddresses, PrefersHomeThenOfficeNetworksAndSkipsVirtualInterfaces) {
  EXPECT_THAT(lan_addresses(listen("0.0.0.0"), kHome),
              ElementsAre("192.168.1.20:43100", "10.0.0.5:43100"));
  EXPECT_THAT(derive_hosts(listen("0.0.0.0"), kHome),
              ElementsAre("localhost", "127.0.0.1", "192.168.1.20", "10.0.0.5"));
}

TEST(LanAddresses, OrdersWithinARankByAddressButHostsKeepTheInterfaceOrder) {
  const std::vector<InterfaceAddress> interfaces = {{"eth1", "172.20.0.3"}, {"eth2", "172.16.5.9"}};
  EXPECT_THAT(lan_addresses(listen("0.0.0.0"), interfaces),
              ElementsAre("172.16.5.9:43100", "172.20.0.3:43100"));
  EXPECT_THAT(derive_hosts(listen("0.0.0.0"), interfaces),
              ElementsAre("localhost", "127.0.0.1", "172.20.0.3", "172.16.5.9"));
}

TEST(LanAddresses, AnIpv6ListenerAdvertisesOnlyGlobalIpv6) {
  // Every entry is on eth0, so fe80::1 and ::1 can only be dropped for their addresses, not for
  // the interface name.
  const std::vector<InterfaceAddress> interfaces = {
      {"eth0", "fe80::1"}, {"eth0", "2001:db8::7"}, {"eth0", "192.168.1.2"}, {"eth0", "::1"}};
  EXPECT_THAT(lan_addresses(listen("::"), interfaces), ElementsAre("[2001:db8::7]:43100"));
  // The hosts take the opposite family from the advertised addresses here: the IPv4 entry stays
  // and the global IPv6 one is left out.
  EXPECT_THAT(derive_hosts(listen("::"), interfaces),
              ElementsAre("localhost", "127.0.0.1", "192.168.1.2"));
}

TEST(LanAddresses, ASpecifiedListenIpIsTheOnlyCandidate) {
  EXPECT_THAT(lan_addresses(listen("127.0.0.1"), kHome), IsEmpty());
  EXPECT_THAT(derive_hosts(listen("127.0.0.1"), kHome),
              ElementsAre("localhost", "127.0.0.1", "127.0.0.1"));
  EXPECT_THAT(lan_addresses(listen("10.1.2.3", 9), kHome), ElementsAre("10.1.2.3:9"));
  EXPECT_THAT(lan_addresses(listen("169.254.3.4"), kHome), IsEmpty());
  EXPECT_THAT(derive_hosts(listen("2001:db8::1"), kHome),
              ElementsAre("localhost", "127.0.0.1", "2001:db8::1"));
}

TEST(LanAddresses, DuplicatesAppearOnce) {
  const std::vector<InterfaceAddress> interfaces = {{"eth0", "10.0.0.5"}, {"eth1", "10.0.0.5"}};
  EXPECT_THAT(lan_addresses(listen("0.0.0.0"), interfaces), ElementsAre("10.0.0.5:43100"));
  EXPECT_THAT(derive_hosts(listen("0.0.0.0"), interfaces),
              ElementsAre("localhost", "127.0.0.1", "10.0.0.5"));
}

TEST(VirtualInterface, ByNamePrefix) {
  for (const char* name : {"lo", "lo0", "tun0", "tap3", "br-1a2b", "docker0", "veth9", "virbr0"}) {
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  }
  // "bridge0" does not match the "br-" prefix, and "Docker0" shows that case matters.
  for (const char* name : {"bridge0", "eth0", "wlan0", "enp3s0", "Docker0"}) {
    EXPECT_FALSE(is_virtual_interface(name)) << name;
  }
}

TEST(IdentityHostNames, CombinesTheListsSortedWithoutDuplicates) {
  const std::vector<InterfaceAddress> interfaces = {
      {"eth0", "10.0.0.5"}, {"wlan0", "192.168.1.20"}, {"eth0", "fe80::2"}};
  // The order is that of the characters: ':' sorts after the digits and before letters, which puts
  // "::1" between the IPv4 addresses and "localhost".
  EXPECT_THAT(identity_host_names(listen("0.0.0.0"), interfaces),
              ElementsAre("10.0.0.5", "127.0.0.1", "192.168.1.20", "::1", "localhost"));
  EXPECT_THAT(identity_host_names(listen("169.254.9.9"), interfaces),
              ElementsAre("10.0.0.5", "127.0.0.1", "192.168.1.20", "::1", "localhost"));
}

TEST(IdentityHostNames, AreCappedKeepingTheLoopbackNamesAndTheBestRanked) {
  std::vector<InterfaceAddress> interfaces;
  // The best address is added last, after 200 lower-ranked ones, so a cap applied before ranking
  // would lose it.
  for (int i = 0; i < 200; ++i) interfaces.push_back({"eth0", "172.16.0." + std::to_string(i)});
  interfaces.push_back({"wlan0", "192.168.1.20"});
  AddressLimits limits;
  // Three of the five places go to the loopback names, leaving two for the best-ranked addresses;
  // the sort by text comes after the cut.
  limits.max_host_names = 5;
  EXPECT_THAT(identity_host_names(listen("0.0.0.0"), interfaces, limits),
              ElementsAre("127.0.0.1", "172.16.0.0", "192.168.1.20", "::1", "localhost"));
  EXPECT_EQ(identity_host_names(listen("0.0.0.0"), interfaces).size(),
            AddressLimits{}.max_host_names);
  limits.max_lan_addresses = 2;
  EXPECT_THAT(lan_addresses(listen("0.0.0.0"), interfaces, limits),
              ElementsAre("192.168.1.20:43100", "172.16.0.0:43100"));
}

TEST(InterfaceAddresses, SeeTheLoopbackInterface) {
  auto addresses = interface_addresses();
  bool loopback = false;
  for (const auto& address : addresses) loopback |= address.ip == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace orbivel_agent::net
