/*
 * Checks the listener settings kept in agent.network.json: the default address, which address
 * texts are accepted, and what is written or refused. Each test that touches the disk has a
 * temporary directory of its own and compares the file's bytes and mode after load or save. A new
 * address lives only in the object until save writes it. A refusal gives a fixed message and
 * leaves the earlier address, or the file's contents, as they were.
 */
#include "data_directory/network_settings.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace orbivel_agent::data_directory {
namespace {

using orbivel_agent::testing::mode_of;
using orbivel_agent::testing::read_file;
using orbivel_agent::testing::TempDir;
using orbivel_agent::testing::write_file;

// A missing file is no error: load gives the default, and the file appears only with save. The
// check that it does not exist must therefore come before the save.
TEST(NetworkSettings, DefaultsWithoutAFileAndWritesNothing) {
  TempDir dir;
  auto settings = NetworkSettings::load(dir.path());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->listen_address, "0.0.0.0:43100");
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.network.json"));

  ASSERT_TRUE(settings->save(dir.path()));
  EXPECT_EQ(read_file(dir / "agent.network.json"),
            R"({"version":1,"listen_address":"0.0.0.0:43100"})");
  EXPECT_EQ(mode_of(dir / "agent.network.json"), 0600);
}

// Only a literal IP address with a port passes. An IPv6 address needs brackets and an IPv4 address
// must not have them; host names, spaces and a signed port are refused. Port 0 and 65535 are the
// accepted ends of the range, and 65536 is the first one past it.
TEST(NetworkSettings, SetAddressKeepsTheTextOrRefusesIt) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", true},
      {"0.0.0.0:0", true},
      {"[::1]:8080", true},
      {"[::]:0", true},
      {"10.0.0.1:65535", true},
      {"0.0.0.0", false},
      {"localhost:80", false},
      {" 127.0.0.1:80", false},
      {"127.0.0.1:80 ", false},
      {"127.0.0.1:65536", false},
      {"::1:80", false},
      {"[::1]", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:+80", false},
      {"1.2.3:80", false},
      {"[127.0.0.1]:80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh object for each row, so that after a refusal the address can be compared with the
    // default.
    NetworkSettings settings;
    auto set = settings.set_address(c.text);
    ASSERT_EQ(set.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(settings.listen_address, c.text);
    } else {
      EXPECT_EQ(set.error().message, "Enter a listener IP address and port");
      EXPECT_EQ(settings.listen_address, "0.0.0.0:43100");
    }
  }
}

// The text comes back as it was entered, with its brackets and with port 0 not replaced by another
// number.
TEST(NetworkSettings, SavedAddressRoundTripsExactly) {
  TempDir dir;
  NetworkSettings settings;
  ASSERT_TRUE(settings.set_address("[::1]:0"));
  ASSERT_TRUE(settings.save(dir.path()));
  auto loaded = NetworkSettings::load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->listen_address, "[::1]:0");
}

// The message tells two kinds of refusal apart. A record of the right shape with an unacceptable
// value, such as version 2 or a host name, is "invalid"; one with an extra, missing, repeated or
// wrongly typed field "could not" be read.
TEST(NetworkSettings, RefusedFilesAreLeftAsTheyAre) {
  struct Case {
    const char* contents;
    const char* message;
  };
  const Case cases[] = {
      {R"({"version":2,"listen_address":"0.0.0.0:43100"})",
       "Saved Agent listener configuration is invalid"},
      {R"({"version":1,"listen_address":"localhost:43100"})",
       "Saved Agent listener configuration is invalid"},
      {R"({"version":1,"listen_address":"0.0.0.0:43100","extra":true})",
       "Could not read saved Agent settings"},
      {R"({"version":1})", "Could not read saved Agent settings"},
      {R"({"version":1,"version":1,"listen_address":"0.0.0.0:1"})",
       "Could not read saved Agent settings"},
      {R"({"version":"1","listen_address":"0.0.0.0:1"})", "Could not read saved Agent settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    TempDir dir;
    // Written as 0644 so that the 0600 found below can only come from load, which narrows the mode
    // even of a file it refuses.
    write_file(dir / "agent.network.json", c.contents, 0644);
    auto loaded = NetworkSettings::load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(read_file(dir / "agent.network.json"), c.contents);
    EXPECT_EQ(mode_of(dir / "agent.network.json"), 0600);
  }
}

}  // namespace
}  // namespace orbivel_agent::data_directory
