// The prepared-runtime cache: keys, reuse, repair, and the in-use guard.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orbivel_adapter_manager/payload/cache.hpp"
#include "store_fixture.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_adapter_manager::payload {
namespace {

namespace json = support::json;
using testing::at;

// Gives each test its own temporary root, with the shared runtimes, a staging directory and one
// directory per package name side by side. Tests call prepare_into() for the usual path and
// prepare() directly when the artifact itself matters.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(runtimes());
    // Must exist even if a test prepares nothing, because testing::tree throws on a missing
    // directory.
    std::filesystem::create_directories(staging());
  }
  std::filesystem::path runtimes() const { return temp_ / "runtimes"; }
  std::filesystem::path staging() const { return temp_ / ".staging"; }
  std::filesystem::path package_dir(const std::string& name) const { return temp_ / name; }

  // Installs the package into its own directory from a freshly written copy of the standard
  // archive. `in_use` lists the cache keys that count as held by running sessions.
  Expected<void> prepare_into(const catalog::Package& p, const std::string& name,
                              const std::set<std::string>& in_use = {}) {
    const auto dir = package_dir(name);
    std::filesystem::create_directories(dir);
    testing::write_file(temp_ / "artifact.tar.gz", testing::runtime_archive());
    return prepare(p, dir, temp_ / "artifact.tar.gz", runtimes(), staging(), in_use);
  }

  testing::TempDir temp_;
};

// Changes one recipe field at a time and compares the key with that of an unchanged recipe. The
// artifact digest stays the same throughout, so a difference can only come from the changed field.
TEST(CacheKey, CoversTheRecipeAndArtifactOnly) {
  const auto base = testing::valid_package_value();
  // Works on a copy of `base`, so changes do not add up between calls. The preparation goes in
  // before `change` runs, which lets a change reach fields inside it.
  auto with_prep = [&](auto change) {
    auto v = base;
    at(v, {"runtime", "preparation"}) = *json::parse(
        R"({"schema_version":1,"source":{"type":"download","url":"https://a","bytes":1,"verification":{"sha256":"ab"}},"format":"zip"})");
    change(v);
    return *cache_key(testing::package_of(v), "ABCDEF");
  };
  const std::string key = with_prep([](json::Value&) {});
  EXPECT_EQ(key.size(), 64u);
  // Compares a download recipe and an upper-case digest with a bundled recipe and the same digest
  // in lower case. Equal keys mean that the source does not count and that the digest's case is
  // ignored.
  EXPECT_EQ(
      key,
      *cache_key(
          testing::package_of([&] {
            auto v = base;
            at(v, {"runtime", "preparation"}) = *json::parse(
                R"({"schema_version":1,"source":{"type":"bundled","path":"x"},"format":"zip"})");
            return v;
          }()),
          "abcdef"));
  // Not part of the key.
  EXPECT_EQ(key, with_prep([](json::Value& v) { at(v, {"runtime", "name"}) = "other"; }));
  EXPECT_EQ(key, with_prep([](json::Value& v) { at(v, {"runtime", "version"}) = "9"; }));
  EXPECT_EQ(key, with_prep([](json::Value& v) {
              at(v, {"runtime", "environment_variable"}) = "X";
            }));
  // Where the artifact comes from does not change what is unpacked, so a moved download still
  // finds its entry.
  EXPECT_EQ(key, with_prep([](json::Value& v) {
              at(v, {"runtime", "preparation", "source", "url"}) = "https://b";
            }));
  EXPECT_EQ(key, with_prep([](json::Value& v) { at(v, {"id"}) = "other"; }));
  // Part of it.
  EXPECT_NE(key, with_prep([](json::Value& v) { at(v, {"platform"}) = "macos-arm64"; }));
  // From here on each change affects how the archive is unpacked or what the result must contain,
  // so sharing an entry would be wrong.
  EXPECT_NE(key, with_prep([](json::Value& v) {
              at(v, {"runtime", "preparation", "format"}) = "tar_gz";
            }));
  EXPECT_NE(key, with_prep([](json::Value& v) {
              at(v, {"runtime", "preparation", "strip_prefix"}) = "p";
            }));
  EXPECT_NE(key, with_prep([](json::Value& v) {
              at(v, {"runtime", "preparation", "executable_files"}) = json::Array{"x"};
            }));
  EXPECT_NE(key, with_prep([](json::Value& v) { at(v, {"runtime", "executable"}) = "other"; }));
  EXPECT_NE(key, with_prep([](json::Value& v) {
              at(v, {"runtime", "required_files"}) = json::Array{};
            }));
  EXPECT_NE(key, with_prep([](json::Value& v) {
              at(v, {"runtime", "preparation", "schema_version"}) = 2;
            }));
  // The base package has no preparation, so there is no recipe to derive a key from.
  EXPECT_EQ(cache_key(testing::package_of(base), "ab").error().message,
            "runtime preparation missing");
}

// Two packages with different ids and versions but the same recipe and archive must share one
// cache entry, and the second install must not touch it.
TEST_F(Cache, PrepareReusesAGoodEntry) {
  const auto a = testing::prepared_package("a", "1.0.0");
  ASSERT_TRUE(prepare_into(a, "a"));
  const std::string key = *reference(package_dir("a"));
  const auto payload = runtimes() / key / "payload";
  struct stat st;
  ::stat((payload / "bin/tool").c_str(), &st);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // 0644 in the archive, made executable
  EXPECT_EQ(*root(a, package_dir("a"), runtimes()), payload);

  // Recorded before the second install: replacing the entry would give its directory a new time,
  // so an equal time afterwards shows reuse.
  const auto before = std::filesystem::last_write_time(runtimes() / key);
  const auto b = testing::prepared_package("b", "2.0.0");
  ASSERT_TRUE(prepare_into(b, "b"));
  EXPECT_EQ(*reference(package_dir("b")), key);
  EXPECT_EQ(std::filesystem::last_write_time(runtimes() / key), before);
  // Nothing unpacked for the second package may be left behind.
  EXPECT_TRUE(testing::tree(staging()).empty());

  // A second reference into the same version directory is refused.
  EXPECT_FALSE(prepare_into(b, "b"));
}

// Damages an entry, then checks that repair is refused while its key is in use and carried out
// once it is not.
TEST_F(Cache, PrepareRepairsADamagedEntryUnlessInUse) {
  const auto a = testing::prepared_package("a", "1.0.0");
  ASSERT_TRUE(prepare_into(a, "a"));
  const std::string key = *reference(package_dir("a"));
  // Only the payload loses a file; the package's reference and the entry's identity file stay
  // intact, so root() has to check the payload itself.
  std::filesystem::remove(runtimes() / key / "payload/bin/tool");
  EXPECT_EQ(root(a, package_dir("a"), runtimes()).error().message, "required runtime file missing");

  // The key passed here is that of the damaged entry, so prepare has to give up rather than
  // replace files under a running session.
  EXPECT_EQ(prepare_into(a, "in-use", {key}).error().message,
            "damaged runtime is in use; stop its sessions before reinstalling");
  // The refused attempt must leave the entry as it was, still damaged.
  EXPECT_FALSE(std::filesystem::exists(runtimes() / key / "payload/bin/tool"));

  // Uses a new package directory, since one that already holds a reference does not accept a
  // second.
  ASSERT_TRUE(prepare_into(a, "repaired"));
  // The first package was not installed again: its reference names the same key, so repairing the
  // shared entry repairs it too.
  EXPECT_TRUE(root(a, package_dir("a"), runtimes()));
  EXPECT_TRUE(testing::tree(staging()).empty());
}

// Covers the two small JSON files: the identity inside a cache entry and the reference inside a
// package directory.
TEST_F(Cache, IdentityAndReferenceChecks) {
  const auto a = testing::prepared_package("a", "1.0.0");
  ASSERT_TRUE(prepare_into(a, "a"));
  const std::string key = *reference(package_dir("a"));
  // A well-formed key that is not the entry's own, so the failure comes from the comparison and
  // not from parsing.
  testing::write_file(runtimes() / key / ".prepared.json",
                      R"({"key":")" + std::string(64, '0') + R"("})");
  EXPECT_EQ(root(a, package_dir("a"), runtimes()).error().message,
            "runtime cache identity mismatch");
  ASSERT_TRUE(prepare_into(a, "again"));  // treated as damaged and replaced
  EXPECT_TRUE(root(a, package_dir("a"), runtimes()));

  // A dangling link where the entry goes does not stop activation.
  std::filesystem::remove_all(runtimes() / key);
  // The link occupies the entry's name, yet an existence check that follows links reports nothing
  // there. Activation has to cope with both at once.
  std::filesystem::create_symlink(temp_ / "nowhere", runtimes() / key);
  ASSERT_TRUE(prepare_into(a, "over-link"));
  EXPECT_TRUE(root(a, package_dir("a"), runtimes()));

  // One character short of the 64 a key has.
  testing::write_file(package_dir("bad") / ".runtime.json",
                      R"({"key":")" + std::string(63, 'a') + R"("})");
  EXPECT_EQ(reference(package_dir("bad")).error().message, "invalid runtime cache reference");
  // The key now has the right length, which leaves the extra field as the only reason to refuse.
  testing::write_file(package_dir("bad") / ".runtime.json",
                      R"({"key":")" + std::string(64, 'a') + R"(","x":1})");
  EXPECT_TRUE(reference(package_dir("bad")).error().message.starts_with("unknown field `x`"));
  std::filesystem::create_directories(package_dir("none"));
  // A package without a reference is not an error for referenced_key(), which succeeds with an
  // empty value; root() does fail, as it has no payload to point to.
  auto none = referenced_key(package_dir("none"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(root(a, package_dir("none"), runtimes()));
}

// Each artifact here must be refused with its own message, and none may leave anything in the
// cache.
TEST_F(Cache, ArtifactChecks) {
  const auto a = testing::prepared_package("a", "1.0.0");
  std::filesystem::create_directories(package_dir("a"));
  testing::write_file(temp_ / "real.tar.gz", testing::runtime_archive());
  // The target is a good archive, so the refusal is due to the link alone.
  std::filesystem::create_symlink(temp_ / "real.tar.gz", temp_ / "link.tar.gz");
  EXPECT_EQ(prepare(a, package_dir("a"), temp_ / "link.tar.gz", runtimes(), staging(), {})
                .error()
                .message,
            "invalid runtime artifact");
  // Has the required data file but not the executable; the next archive is the reverse, so each
  // check is reached by itself.
  testing::write_file(temp_ / "no-tool.tar.gz",
                      testing::tar_gz({{.name = "share/data", .data = "d"}}));
  EXPECT_EQ(prepare(a, package_dir("a"), temp_ / "no-tool.tar.gz", runtimes(), staging(), {})
                .error()
                .message,
            "runtime executable missing");
  testing::write_file(temp_ / "no-data.tar.gz",
                      testing::tar_gz({{.name = "bin/tool", .data = "t"}}));
  EXPECT_EQ(prepare(a, package_dir("a"), temp_ / "no-data.tar.gz", runtimes(), staging(), {})
                .error()
                .message,
            "required runtime file missing");
  // Both trees are checked after all three failures: no entry was activated and no unpacked files
  // remain in staging.
  EXPECT_TRUE(testing::tree(runtimes()).empty());
  EXPECT_TRUE(testing::tree(staging()).empty());
}

// A download whose declared digest matches a cached entry can be referenced without fetching the
// artifact again.
TEST_F(Cache, DownloadedRuntimeIsFoundByItsDeclaredDigest) {
  const auto bytes = testing::runtime_archive();
  auto digest = support::crypto::sha256(bytes);
  std::string upper = support::encoding::hex_encode(*digest);
  // The digest is declared in upper case to show that the lookup does not depend on case. The cast
  // is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto v = testing::valid_package_value();
  // The executable has to match a file in the standard archive, and no other files are required of
  // it.
  at(v, {"runtime", "executable"}) = "bin/tool";
  at(v, {"runtime", "required_files"}) = json::Array{};
  at(v, {"runtime", "preparation"}) = *json::parse(
      R"({"schema_version":1,"source":{"type":"download","url":"https://r","bytes":1,"verification":{"sha256":")" +
      upper + R"("}},"format":"tar_gz"})");
  at(v, {"compatibility", "required_host_capabilities"}).push_back("runtime.preparation.v1");
  const auto p = testing::package_of(v);
  // Nothing has been prepared yet, so the lookup must miss; the same call after prepare() must
  // hit.
  EXPECT_FALSE(cached_download(p, runtimes()));
  std::filesystem::create_directories(package_dir("first"));
  testing::write_file(temp_ / "dl", bytes);
  // The recipe declares one byte although the archive is larger, so this also shows that prepare()
  // does not compare the declared size.
  ASSERT_TRUE(prepare(p, package_dir("first"), temp_ / "dl", runtimes(), staging(), {}));
  EXPECT_TRUE(cached_download(p, runtimes()));
  std::filesystem::create_directories(package_dir("second"));
  // No artifact is passed: the entry is found from the package's recipe and declared digest.
  ASSERT_TRUE(reference_cached(p, package_dir("second")));
  EXPECT_EQ(*reference(package_dir("second")), *reference(package_dir("first")));
  // As with prepare(), a directory that already has a reference does not take another.
  EXPECT_FALSE(reference_cached(p, package_dir("second")));
}

}  // namespace
}  // namespace orbivel_adapter_manager::payload
