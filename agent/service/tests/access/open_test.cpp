/*
 * Opens access tables from disk in the states a start-up can meet: none yet, a good one, a damaged
 * one, a link, and the largest allowed. Most bad files are made by taking the text of one valid
 * State and replacing a single piece, so each refusal has one known cause. The last two tests open
 * the table by way of the identity's path and set which of the two files may exist without the
 * other. Every test works in a temporary directory of its own.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "access/access.hpp"
#include "access/forms.hpp"
#include "identity/identity.hpp"
#include "support/json/record.hpp"
#include "testing/device_kit.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::access {
namespace {

using orbivel_agent::testing::mode_of;
using orbivel_agent::testing::random_hex;
using orbivel_agent::testing::read_file;
using orbivel_agent::testing::TempDir;
using orbivel_agent::testing::write_file;

constexpr std::string_view kComputer = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kGrant = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";
constexpr std::string_view kEpoch = "99999999-8888-4777-a666-555555555555";

// A small valid table with one active local grant and no hosted part. Each secret repeats a
// different letter, so a replacement can pick out exactly one of them in the text.
State saved_state() {
  State state;
  state.computer_id = kComputer;
  state.revision = 7;
  state.owner_token = std::string(64, 'a');
  state.local_token = "qzl1." + std::string(64, 'b');
  state.grants.emplace(kGrant, Grant{std::string(kGrant), "Phone", std::string(64, 'c'), false});
  return state;
}

// Goes through the same JSON writer as real records, so the replacements below depend on its
// spacing and key order.
std::string saved_text() {
  return support::json::write_text(saved_state());
}

// Changes the first match only. A search text that is not there fails the test, so a case cannot
// quietly run on an unaltered file after the format changes.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Relies on the writer putting out an absent hosted part as null. The argument is raw JSON, so it
// may be invalid on purpose.
std::string with_hosted(std::string_view hosted) {
  return replaced(saved_text(), R"("hosted":null)", "\"hosted\":" + std::string(hosted));
}

TEST(AccessOpen, AFreshDirectoryGetsAPrivateTableThatReopensTheSame) {
  TempDir dir;
  const auto path = dir / "agent.access.json";
  auto created = Access::open(path);
  ASSERT_TRUE(created) << created.error().chain();
  // The table holds both tokens in plain text, so only its owner may read or write it.
  EXPECT_EQ(mode_of(path), 0600);

  const std::string text = read_file(path);
  auto state = support::json::read_text<State>(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->revision, 0u);
  EXPECT_TRUE(valid_id(state->computer_id));
  EXPECT_EQ(support::encoding::Uuid::parse(state->computer_id)->version(), 4);
  EXPECT_TRUE(valid_hash(state->owner_token));
  // The prefix qzl1. has 5 characters and the token 64, which makes 69. Cutting off those 5 below
  // compares the two random parts alone.
  EXPECT_EQ(state->local_token.size(), 69u);
  EXPECT_NE(state->owner_token, state->local_token.substr(5));
  // The start and the end of the text pin the key order and show that an empty table still writes
  // its grants and a null hosted part.
  EXPECT_EQ(text.substr(0, 12), R"({"version":2)");
  EXPECT_EQ(text.substr(text.size() - 27), R"(,"grants":{},"hosted":null})");

  ASSERT_TRUE((*created)->approve(Grant{std::string(kGrant), "Phone", random_hex(), false}));
  auto reopened = Access::open(path);
  ASSERT_TRUE(reopened) << reopened.error().chain();
  // Tokens are made once, on creation. New ones at each start would shut out every client that
  // holds the old ones.
  EXPECT_EQ((*reopened)->owner_token(), (*created)->owner_token());
  EXPECT_EQ((*reopened)->local_token(), (*created)->local_token());
  EXPECT_EQ((*reopened)->summary(), (*created)->summary());
  // Reading the file and writing it again gives the same bytes, so nothing in it depends on how it
  // was produced.
  EXPECT_EQ(read_file(path),
            support::json::write_text(*support::json::read_text<State>(read_file(path))));
}

TEST(AccessOpen, SavedFilesOpenAsWrittenAndTheirModeIsRepaired) {
  TempDir dir;
  const auto path = dir / "agent.access.json";
  // Two deviations that are tolerated: the hosted key is left out, which reads as null, and the
  // mode lets others read the file.
  write_file(path, replaced(saved_text(), R"(,"hosted":null)", ""), 0644);
  auto opened = Access::open(path);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(mode_of(path), 0600);
  // Opening keeps the saved revision and does not start again from 0.
  EXPECT_EQ((*opened)->summary()["revision"], support::json::Value(7));
  EXPECT_EQ((*opened)->owner_token(), std::string(64, 'a'));
}

// One damaged file with the error it must give.
struct BadFile {
  const char* name;
  std::string text;
  std::string message;
  // The underlying parser error; left empty where only the outer message matters.
  std::string cause = "";
};

TEST(AccessOpen, BadFilesAreRefusedWithTheirMessage) {
  // A valid hosted part that names the one saved grant, so the cases can break one rule at a time.
  // That grant is active, which is why setting unlinked to true is enough to make the table
  // contradictory.
  const std::string hosted_ok = std::string(R"({"epoch":")") + std::string(kEpoch) +
                                R"(","applied_revision":1,"snapshot_digest":")" +
                                std::string(64, 'd') + R"(","grants":[")" + std::string(kGrant) +
                                R"("],"unlinked":false})";
  // Written by hand because approve() stops at 128. All 129 grants are revoked and, with hosted
  // null, local: revoked grants count towards the limit on loading too.
  std::string many_grants = R"({"version":2,"computer_id":")" + std::string(kComputer) +
                            R"(","revision":0,"owner_token":")" + std::string(64, 'a') +
                            R"(","local_token":"qzl1.)" + std::string(64, 'b') + R"(","grants":{)";
  for (int i = 0; i < 129; ++i) {
    // The 24 fixed characters and 12 digits make 36, plus the terminating null.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    many_grants += std::string(i ? "," : "") + "\"" + id + R"(":{"id":")" + id +
                   R"(","name":"d","credential_hash":")" + std::string(64, 'c') +
                   R"(","revoked":true})";
  }
  many_grants += "},\"hosted\":null}";

  // Wrong values get a message of their own, while text that does not fit the record shares one
  // outer message. Columns count from 1 and point at the closing quote of the offending key:
  // {"version":2, takes 13 characters, so "x" ends at 16. The tab is a valid JSON escape, so the
  // name check refuses it, not the parser. 18446744073709551616 is 2^64, one past the largest
  // 64-bit value. Trailing spaces are valid JSON, so in the last case only the size counts.
  const BadFile cases[] = {
      {"version 1", replaced(saved_text(), R"("version":2)", R"("version":1)"),
       "Saved Agent access is invalid"},
      {"unknown version", replaced(saved_text(), R"("version":2)", R"("version":3)"),
       "Saved Agent access is invalid"},
      {"upper-case owner token", replaced(saved_text(), std::string(64, 'a'), std::string(64, 'A')),
       "Saved Agent access is invalid"},
      {"short local token", replaced(saved_text(), "qzl1.b", "qzl1."),
       "Saved Agent access is invalid"},
      {"computer id in braces",
       replaced(saved_text(), R"(")" + std::string(kComputer) + R"(")",
                R"("{)" + std::string(kComputer) + R"(}")"),
       "Saved Agent access is invalid"},
      {"key differs from grant id", replaced(saved_text(), R"({"id":"6f1c)", R"({"id":"7f1c)"),
       "Saved grant identity mismatch"},
      {"name with a tab", replaced(saved_text(), R"("Phone")", R"("Ph\tone")"),
       "Invalid device grant"},
      {"hosted id without a grant",
       with_hosted(
           replaced(hosted_ok, std::string(kGrant), "00000000-0000-4000-8000-000000000001")),
       "Saved hosted authorization is invalid"},
      {"hosted epoch in upper case", with_hosted(replaced(hosted_ok, "a666", "A666")),
       "Saved hosted authorization is invalid"},
      {"removed computer with an active grant",
       with_hosted(replaced(hosted_ok, R"("unlinked":false)", R"("unlinked":true)")),
       "Removed computer still has active authorization"},
      {"129 local grants", many_grants, "Local device grant limit reached"},
      {"unknown top-level key", replaced(saved_text(), R"("version":2,)", R"("version":2,"x":1,)"),
       "Could not read saved Agent settings",
       "unknown field `x`, expected one of `version`, `computer_id`, `revision`, `owner_token`, "
       "`local_token`, `grants`, `hosted` at line 1 column 16"},
      {"unknown grant key",
       replaced(saved_text(), R"("revoked":false)", R"("revoked":false,"x":1)"),
       "Could not read saved Agent settings"},
      {"unknown hosted key",
       with_hosted(replaced(hosted_ok, R"("unlinked")", R"("x":1,"unlinked")")),
       "Could not read saved Agent settings"},
      {"repeated key", replaced(saved_text(), R"("revision":7)", R"("revision":7,"revision":8)"),
       "Could not read saved Agent settings", "duplicate field `revision` at line 1 column 89"},
      {"missing revision", replaced(saved_text(), R"("revision":7,)", ""),
       "Could not read saved Agent settings"},
      {"revision beyond 64 bits",
       replaced(saved_text(), R"("revision":7)", R"("revision":18446744073709551616)"),
       "Could not read saved Agent settings"},
      {"too large", saved_text() + std::string(131'072, ' '), "Agent settings record is too large"},
  };
  for (const BadFile& c : cases) {
    // A new directory for each case, so no earlier file or its repair can affect the next.
    TempDir dir;
    write_file(dir / "agent.access.json", c.text);
    auto opened = Access::open(dir / "agent.access.json");
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, c.message) << c.name << ": " << opened.error().chain();
    if (!c.cause.empty()) {
      ASSERT_EQ(opened.error().causes.size(), 1u) << c.name;
      EXPECT_EQ(opened.error().causes[0], c.cause) << c.name;
    }
  }
}

// The link leads to a valid table, so the link itself is the only reason to refuse.
TEST(AccessOpen, ASymbolicLinkIsNotATable) {
  TempDir dir;
  write_file(dir / "elsewhere.json", saved_text());
  ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), (dir / "agent.access.json").c_str()), 0);
  auto opened = Access::open(dir / "agent.access.json");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Agent settings must be a regular private file");
}

// The limits on grants and names must fit the size limit on reading. If either grew alone, the
// table could write a file that it then refuses to open.
TEST(AccessOpen, TheLargestTableItCanWriteOpensAgain) {
  // 128 local grants and 128 hosted ones with the longest names: the file stays within the
  // bound its reader applies.
  TempDir dir;
  const auto path = dir / "agent.access.json";
  auto access = *Access::open(path);
  const std::string name(100, 'n');
  std::vector<HostedGrant> hosted;
  // The hosted half arrives in one snapshot and the local half by single approvals; the two limits
  // are separate, so 256 grants fit.
  for (int i = 0; i < 128; ++i) {
    hosted.push_back(
        HostedGrant{testing::random_id(), testing::random_id(), name, random_hex(), false, 1});
  }
  ASSERT_TRUE(access->apply_hosted(kEpoch, 1, hosted, false));
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(access->approve(Grant{testing::random_id(), name, random_hex(), false}));
  }
  // The reader's own constant is used, so the test follows it when it changes.
  EXPECT_LE(read_file(path).size(), kAccessFileBound);
  auto reopened = Access::open(path);
  ASSERT_TRUE(reopened) << reopened.error().chain();
  EXPECT_EQ((*reopened)->summary(), access->summary());
}

// A start-up opens the table beside the identity, before the identity is loaded or made.
TEST(AccessBesideIdentity, FirstRunWritesTheTableBeforeTheIdentity) {
  TempDir dir;
  const auto identity_path = dir / "agent.identity.json";
  // Takes the identity's path and places agent.access.json in the same directory.
  auto first = open_beside_identity(identity_path);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(std::filesystem::exists(dir / "agent.access.json"));
  // Opening must not create the identity: an identity on disk is taken as a sign that a table was
  // made before it.
  EXPECT_FALSE(std::filesystem::exists(identity_path));

  // A crash here leaves a table without an identity: the next start completes it.
  auto second = open_beside_identity(identity_path);
  ASSERT_TRUE(second) << second.error().chain();
  // The second start finds the table and keeps it; the same computer id shows that it was not made
  // anew.
  EXPECT_EQ((*second)->summary(), (*first)->summary());
  auto identity = identity::Identity::load_or_create(identity_path, {"localhost"});
  ASSERT_TRUE(identity) << identity.error().chain();

  // Now both files exist, the normal state of every later start.
  auto third = open_beside_identity(identity_path);
  ASSERT_TRUE(third) << third.error().chain();
  EXPECT_EQ((*third)->owner_token(), (*first)->owner_token());
  // The certificate is unchanged, so the identity was loaded and not created again.
  EXPECT_EQ(identity::Identity::load_or_create(identity_path, {"localhost"})->cert_pem,
            identity->cert_pem);
}

// Because the table is written first, an identity alone means the table was lost. Starting with an
// empty one would silently forget the paired devices and their revocations.
TEST(AccessBesideIdentity, AnIdentityWithoutItsTableIsRefused) {
  TempDir dir;
  const auto identity_path = dir / "agent.identity.json";
  ASSERT_TRUE(identity::Identity::load_or_create(identity_path, {"localhost"}));
  auto opened = open_beside_identity(identity_path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "Saved Agent device access is missing; restore it rather than resetting trusted "
            "devices");
  // The refusal must leave no table behind; the next start would find it beside the identity and
  // open it as if nothing had been lost.
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.access.json"));
}

}  // namespace
}  // namespace orbivel_agent::access
