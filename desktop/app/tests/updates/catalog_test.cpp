// Versions, the release record, the selection of an installer and the address rules.
#include "updates/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbivel_desktop::updates {
namespace {

// No trailing slash here: the expected addresses append their paths directly, and tests that need
// extra slashes add them.
constexpr std::string_view kBase = "https://catalog.test/catalog/v2/apps/desktop/releases";
constexpr std::string_view kWindows = "x86_64-pc-windows-msvc";
const Version kRunningVersion{0, 4, 10};

// Folds value and error into one string, so a table can expect either with a single comparison.
// The prefix keeps an error text from passing as a value.
std::string outcome(const support::Result<std::string>& result) {
  return result ? "ok " + *result : "error " + result.error().message;
}

TEST(UpdateCatalog, StableVersions) {
  // Exactly three plain numbers are accepted, without prefix, suffix, leading zero or space.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it must be
  // refused rather than wrap to 0.
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"0.4.10", true},        {"10.0.0", true},  {"0.4.11", true},
      {"0.5.0-beta.1", false}, {"v0.5.0", false}, {"0.5.0+build", false},
      {"00.5.0", false},       {"0.5", false},    {"0.5.0.1", false},
      {" 0.5.0", false},       {"", false},       {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = stable_version(c.text);
    EXPECT_EQ(version.has_value(), c.valid);
    if (!version) {
      EXPECT_EQ(version.error().message, kInvalidVersion);
    } else {
      // Accepted text must survive the round trip unchanged, since versions are also written into
      // catalog addresses.
      EXPECT_EQ(version->text(), c.text);
    }
  }
  // Compared number by number: 9 is below 10 here, although the character 9 sorts after 1.
  EXPECT_LT(*stable_version("0.4.9"), kRunningVersion);
  EXPECT_GT(*stable_version("0.4.11"), kRunningVersion);
  EXPECT_GT(*stable_version("1.0.0"), kRunningVersion);
}

TEST(UpdateCatalog, ReleaseRecordsAreStrict) {
  // The unknown key "extra" must not cause a refusal; strictness applies to the known fields,
  // their types and the JSON itself.
  const std::string good =
      R"({"app":"desktop","version":"1.0.0","notes":"","status":"published","extra":1,)"
      R"("artifacts":[{"target":"t","filename":"a.deb","size":3}]})";
  auto release = parse_release(good);
  ASSERT_TRUE(release) << release.error().chain();
  EXPECT_EQ(release->artifacts.size(), 1u);
  EXPECT_EQ(release->artifacts[0].filename, "a.deb");
  // In order: artifacts missing, a repeated key, a numeric version, null notes, an incomplete
  // artifact, text after the closing brace, an array in place of the object, and no input at all.
  // Each gives the same error text, so callers cannot tell the causes apart.
  const char* refused[] = {
      R"({"app":"desktop","version":"1.0.0","notes":"","status":"published"})",
      R"({"app":"desktop","app":"desktop","version":"1.0.0","notes":"","status":"published","artifacts":[]})",
      R"({"app":"desktop","version":1,"notes":"","status":"published","artifacts":[]})",
      R"({"app":"desktop","version":"1.0.0","notes":null,"status":"published","artifacts":[]})",
      R"({"app":"desktop","version":"1.0.0","notes":"","status":"published","artifacts":[{"target":"t"}]})",
      R"({"app":"desktop","version":"1.0.0","notes":"","status":"published","artifacts":[]} x)",
      R"(["desktop","1.0.0","","published",[]])",
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto refused_release = parse_release(text);
    ASSERT_FALSE(refused_release);
    EXPECT_EQ(refused_release.error().message, "The catalog returned invalid release metadata.");
  }
}

TEST(UpdateCatalog, SelectionFollowsTheTable) {
  const std::string long_name = std::string(157, 'a') + ".deb";  // 161 bytes
  // The unusable entries come before a.deb, so taking the first .deb would fail the test. They are
  // ruled out by a different target, a leading dash, a slash and the length of the name, in that
  // order.
  const std::vector<Artifact> linux_files = {
      {"x86_64-unknown-linux-musl", "musl.deb"}, {std::string(kBuildTarget), "-x.deb"},
      {std::string(kBuildTarget), "a/b.deb"},    {std::string(kBuildTarget), long_name},
      {std::string(kBuildTarget), "a.deb"},      {std::string(kBuildTarget), "App.AppImage"},
  };
  // The rows also fix the order of the checks. Versions 0.4.10 and 0.4.9 give "null" with no
  // artifacts, so the version is compared before an installer is looked for. The "pending" row is
  // 0.4.9 too, yet gives an error, so the status is checked before the version comparison. On
  // Windows setup.exe wins although setup.msi is listed first.
  const struct {
    std::string app, version, status;
    std::vector<Artifact> artifacts;
    std::string target;
    bool appimage;
    std::string expected;  // "null", "file <name>" or "error <sentence>"
  } cases[] = {
      {"desktop", "1.0.0", "published", linux_files, std::string(kBuildTarget), false,
       "file a.deb"},
      {"desktop", "0.4.11", "published", linux_files, std::string(kBuildTarget), true,
       "file App.AppImage"},
      {"desktop", "0.4.10", "published", {}, std::string(kBuildTarget), false, "null"},
      {"desktop", "0.4.9", "published", {}, std::string(kBuildTarget), false, "null"},
      {"desktop",
       "0.4.9",
       "pending",
       {},
       std::string(kBuildTarget),
       false,
       "error The catalog returned an invalid Desktop release."},
      {"Desktop", "1.0.0", "published", linux_files, std::string(kBuildTarget), false,
       "error The catalog returned an invalid Desktop release."},
      {"desktop", "0.5.0-beta.1", "published", linux_files, std::string(kBuildTarget), false,
       "error The catalog returned an invalid release version."},
      {"desktop",
       "1.0.0",
       "published",
       {{std::string(kBuildTarget), "a.rpm"}},
       std::string(kBuildTarget),
       false,
       "error This release has no installer for this installation."},
      {"desktop",
       "1.0.0",
       "published",
       {{std::string(kWindows), "setup.msi"}, {std::string(kWindows), "setup.exe"}},
       std::string(kWindows),
       false,
       "file setup.exe"},
      {"desktop", "1.0.0", "published", linux_files, "riscv64-unknown-linux-gnu", false,
       "error This release has no installer for this installation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.target);
    Release release{c.app, c.version, "notes", c.status, c.artifacts};
    // The result has two layers: an error when the release is unacceptable, and an empty optional
    // when it is acceptable but not newer than the running version. The error has to be tested
    // first, because only a successful result may be dereferenced.
    auto offer = select_update(release, kRunningVersion, c.target, c.appimage);
    std::string got;
    if (!offer) {
      got = "error " + offer.error().message;
    } else if (!*offer) {
      got = "null";
    } else {
      got = "file " + (*offer)->filename;
      EXPECT_EQ((*offer)->version, c.version);
      EXPECT_EQ((*offer)->notes, "notes");
      // Selection only describes the update; both flags start out false whatever the installer is.
      EXPECT_FALSE((*offer)->installable);
      EXPECT_FALSE((*offer)->prepared);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(UpdateCatalog, Addresses) {
  // Both trailing slashes are dropped before /latest is appended, so the address has no empty path
  // segments.
  EXPECT_EQ(outcome(latest_query_url(std::string(kBase) + "//", kBuildTarget, false)),
            "ok " + std::string(kBase) + "/latest?target=x86_64-unknown-linux-gnu&formats=deb");
  // Windows asks for two formats in one parameter, and the comma between them is percent-encoded
  // as %2C.
  EXPECT_EQ(outcome(latest_query_url(kBase, kWindows, false)),
            "ok " + std::string(kBase) + "/latest?target=x86_64-pc-windows-msvc&formats=exe%2Cmsi");
  EXPECT_EQ(outcome(latest_query_url(kBase, "other", false)),
            "error Updates are unavailable for this platform.");
  EXPECT_EQ(outcome(latest_query_url("not a url", kBuildTarget, false)),
            "error Could not initialize update checks.");

  // The path is built as base, version, target, filename, with the single trailing slash of the
  // base removed first.
  EXPECT_EQ(outcome(download_url(std::string(kBase) + "/", "1.2.0", "app_1.2.0_amd64.deb",
                                 kBuildTarget, false)),
            "ok " + std::string(kBase) + "/1.2.0/x86_64-unknown-linux-gnu/app_1.2.0_amd64.deb");
  // The name is well formed, but with the AppImage flag false this Linux target takes a .deb.
  EXPECT_EQ(outcome(download_url(kBase, "1.2.0", "App.AppImage", kBuildTarget, false)),
            "error Invalid installer for this installation.");
  EXPECT_EQ(outcome(download_url(kBase, "v1.2.0", "a.deb", kBuildTarget, false)),
            "error The catalog returned an invalid release version.");
  // A mailto address does parse as a URL, but it has no hierarchical path to which segments could
  // be added.
  EXPECT_EQ(outcome(download_url("mailto:x", "1.2.0", "a.deb", kBuildTarget, false)),
            "error Invalid release catalog URL.");

  // The last segment is the running version, not the version being offered.
  EXPECT_EQ(updater_endpoint(kBase, kBuildTarget, kRunningVersion),
            std::string(kBase) + "/updater/x86_64-unknown-linux-gnu/0.4.10");

  const std::string good = std::string(kBase) + "/1.0.0/x86_64-unknown-linux-gnu/App.AppImage";
  // An accepted address must match the configured base, the given version and the target exactly,
  // with no query or fragment; the filename is looked at after that. In the last row the version
  // also differs from the one in the path, yet the version error is reported, so the version is
  // validated first.
  const struct {
    std::string url, version, expected;
  } updater_cases[] = {
      {good, "1.0.0", "ok App.AppImage"},
      {good + "?x=1", "1.0.0", "error The update must come from the configured catalog."},
      {good + "#f", "1.0.0", "error The update must come from the configured catalog."},
      {good, "1.0.1", "error The update must come from the configured catalog."},
      {"https://other.test/catalog/v2/apps/desktop/releases/1.0.0/x86_64-unknown-linux-gnu/"
       "App.AppImage",
       "1.0.0", "error The update must come from the configured catalog."},
      {std::string(kBase) + "/1.0.0/x86_64-unknown-linux-gnu/a.deb", "1.0.0",
       "error Invalid update format."},
      {std::string(kBase) + "/1.0.0/x86_64-unknown-linux-gnu/", "1.0.0",
       "error Invalid update filename."},
      {good, "1.0.0-rc.1", "error The catalog returned an invalid release version."},
  };
  for (const auto& c : updater_cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(updater_filename(kBase, c.url, c.version, kBuildTarget)), c.expected);
  }
}

TEST(UpdateCatalog, UpdaterDocuments) {
  // The "other" platform has neither url nor signature and is still accepted, because only the
  // entry for the requested target has to be complete.
  auto offer = parse_updater_document(
      R"({"version":"1.0.0","notes":"n","platforms":{"x86_64-unknown-linux-gnu":)"
      R"({"url":"https://a.test/x.AppImage","signature":"c2ln"},"other":{}}})",
      kBuildTarget);
  ASSERT_TRUE(offer) << offer.error().chain();
  EXPECT_EQ(*offer, (UpdaterOffer{"1.0.0", "n", "https://a.test/x.AppImage", "c2ln"}));
  // Covers a missing target entry, notes of the wrong type, an unusable url, a missing signature,
  // a repeated version key and a document that is not an object.
  const char* refused[] = {
      R"({"version":"1.0.0","platforms":{}})",
      R"({"version":"1.0.0","notes":3,"platforms":{"x86_64-unknown-linux-gnu":{"url":"https://a.test/x","signature":""}}})",
      R"({"version":"1.0.0","platforms":{"x86_64-unknown-linux-gnu":{"url":"no url","signature":""}}})",
      R"({"version":"1.0.0","platforms":{"x86_64-unknown-linux-gnu":{"url":"https://a.test/x"}}})",
      R"({"version":"1.0.0","version":"1.0.1","platforms":{}})",
      "[]",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto document = parse_updater_document(text, kBuildTarget);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message, "Could not check for signed updates.");
  }
}

}  // namespace
}  // namespace orbivel_desktop::updates
