// Installation from streams: progress sequences, size and digest checks, immutability,
// official and prepared runtimes, damaged versions, and the download gate.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/payload/cache.hpp"
#include "store_fixture.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_adapter_manager::manager {
namespace {

namespace json = support::json;
using testing::at;
using testing::TarMember;

// An in-memory stream for archives and runtimes. Each object can be read through once, so every
// install attempt needs a new one.
class Bytes : public archive::ByteSource {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  Expected<std::size_t> read(std::span<std::uint8_t> out) override {
    // The read hands out what fits or what is left, whichever is less. Ten bytes read through a
    // 4-byte buffer come as 4, 4, 2 and then 0, which marks the end.
    const std::size_t n = std::min(out.size(), data_.size() - offset_);
    std::copy(data_.begin() + offset_, data_.begin() + offset_ + n, out.begin());
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

std::string digest_of(const std::string& bytes) {
  return support::encoding::hex_encode(*support::crypto::sha256(bytes));
}

// Reduces the reports to the order of steps, so tests need not know how many progress reports a
// transfer sends.
std::vector<std::string> phases(const std::vector<Progress>& reports) {
  // The phase's numeric value is the index, so these names must stay in the order of
  // Progress::Phase and cover each of its values.
  constexpr const char* kNames[] = {"downloading", "downloading_runtime", "verifying",
                                    "extracting",  "activating",          "ready"};
  std::vector<std::string> out;
  for (const auto& p : reports) {
    const std::string name = kNames[static_cast<int>(p.phase)];
    // A transfer's reports count as one step.
    if (!out.empty() && out.back() == name &&
        (p.phase == Progress::Phase::downloading ||
         p.phase == Progress::Phase::downloading_runtime)) {
      // Only the two transfer phases are merged. A repeated "extracting" stays visible, which the
      // prepared runtime test needs to see two separate extractions.
      continue;
    }
    out.push_back(name);
  }
  return out;
}

// The order matters to the callers: one erases index 2 to drop the runtime executable, another
// cuts the list to its first two members to drop both runtime files.
std::vector<TarMember> shipped_members() {
  return {{.name = "bin/adapter", .data = "#!/bin/sh\n", .mode = 0755},
          {.name = "NOTICE.md", .data = "notice"},
          {.name = "runtime/codex", .data = "rt", .mode = 0755},
          {.name = "runtime/lib.so", .data = "lib"}};
}

class Install : public ::testing::Test {
 protected:
  // A catalog package for `archive`, changed by `change`.
  json::Value package_for(const std::string& archive,
                          const std::function<void(json::Value&)>& change = {}) {
    auto v = testing::valid_package_value();
    at(v, {"archive_bytes"}) = archive.size();
    at(v, {"verification", "sha256"}) = digest_of(archive);
    // The change runs last, so it can override the size and digest set above as well as add
    // members.
    if (change) change(v);
    return v;
  }
  // Opens the same adapters directory with a new catalog. Installed versions stay on disk between
  // calls, which lets a test change the catalog under them. The returned reference is valid until
  // the next call.
  Manager& open(std::initializer_list<json::Value> packages) {
    // The previous manager has to go before another one opens the same directory.
    store_.reset();
    auto catalog = catalog::Catalog::parse(testing::catalog_text(packages));
    EXPECT_TRUE(catalog) << catalog.error().chain();
    auto opened = Manager::open(temp_ / "adapters", catalog::agent_host(), *catalog);
    EXPECT_TRUE(opened) << opened.error().chain();
    store_.emplace(std::move(*opened));
    return *store_;
  }
  Expected<void> install(const std::string& archive,
                         std::optional<Manager::RuntimeOpener> runtime = std::nullopt,
                         const std::string& id = "codex") {
    // Reports are cleared for each call, so reports_ describes the latest install alone, even
    // after a failed one.
    reports_.clear();
    Bytes stream(archive);
    return store_->install_from_readers(id, stream, std::move(runtime),
                                        [this](const Progress& p) { reports_.push_back(p); });
  }
  std::filesystem::path version_dir(const std::string& version = "1.2.3") const {
    return temp_ / "adapters/packages/codex" / version;
  }
  void expect_staging_empty() const {
    EXPECT_TRUE(testing::tree(temp_ / "adapters/.staging").empty());
  }

  testing::TempDir temp_;
  // Declared after temp_, so it is destroyed first and the manager is gone before its directory
  // object.
  std::optional<Manager> store_;
  std::vector<Progress> reports_;
};

TEST_F(Install, ShippedRuntimeThenReinstallOnlyActivates) {
  const std::string archive = testing::tar_gz(shipped_members());
  Manager& store = open({package_for(archive)});
  // The install after << is evaluated only if the first one failed. It repeats the attempt to
  // print an error chain, and does not run on success.
  ASSERT_TRUE(install(archive)) << install(archive).error().chain();
  EXPECT_EQ(phases(reports_), (std::vector<std::string>{"downloading", "verifying", "extracting",
                                                        "activating", "ready"}));
  EXPECT_EQ(reports_.front().downloaded, 0u);
  // Verifying, extracting, activating and ready send one report each, so the fifth from the end is
  // the last one of the download. It must show the full archive size.
  EXPECT_EQ(reports_[reports_.size() - 5].downloaded, archive.size());
  EXPECT_EQ(reports_.back().id, "codex");
  EXPECT_EQ(store.current().at("codex"), "1.2.3");
  EXPECT_TRUE(store.read_package("codex", "1.2.3"));
  expect_staging_empty();

  // An empty stream would count as an incomplete download if it were read. Success shows that the
  // installed version is recognised before the stream matters.
  ASSERT_TRUE(install(""));
  EXPECT_EQ(phases(reports_), (std::vector<std::string>{"activating", "ready"}));
}

TEST_F(Install, AChangedPackageUnderTheSameVersionIsRefused) {
  const std::string archive = testing::tar_gz(shipped_members());
  open({package_for(archive)});
  ASSERT_TRUE(install(archive));
  // The paths match the first archive but the contents do not, so size and digest change while the
  // version stays 1.2.3.
  const std::string other = testing::tar_gz({{.name = "bin/adapter", .data = "new", .mode = 0755},
                                             {.name = "NOTICE.md", .data = "n"},
                                             {.name = "runtime/codex", .data = "r", .mode = 0755},
                                             {.name = "runtime/lib.so", .data = "l"}});
  open({package_for(other)});
  EXPECT_EQ(install(other).error().message,
            "an immutable installed version differs from the catalog");
  // The refusal must leave the first installation readable, not half replaced.
  EXPECT_TRUE(store_->read_package("codex", "1.2.3"));
}

TEST_F(Install, SizeAndDigestFailuresLeaveTheStoreClean) {
  const std::string archive = testing::tar_gz(shipped_members());
  open({package_for(archive)});
  // One byte too many and one too few are reported by length, ahead of the digest, although both
  // would also change the digest.
  EXPECT_EQ(install(archive + "x").error().message, "download exceeds catalog size");
  EXPECT_EQ(install(archive.substr(1)).error().message, "incomplete package download");
  std::string tampered = archive;
  // Flipping one bit keeps the length right, so the digest is the check that has to catch it.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_EQ(install(tampered).error().message, "package checksum mismatch");
  EXPECT_FALSE(std::filesystem::exists(version_dir()));
  EXPECT_TRUE(store_->current().empty());
  expect_staging_empty();

  // Size and digest are taken from this very archive, so it passes the transfer checks. It fails
  // later, when the files the package requires are looked up, and the extracted files must be
  // cleaned away again.
  const std::string missing_file =
      testing::tar_gz({{.name = "bin/adapter", .data = "a", .mode = 0755}});
  open({package_for(missing_file)});
  EXPECT_EQ(install(missing_file).error().message, "required package file missing");
  EXPECT_FALSE(std::filesystem::exists(version_dir()));
  expect_staging_empty();
}

TEST_F(Install, OfficialRuntimeIsDownloadedBesideTheArchive) {
  const std::string runtime_bytes = "official runtime";
  auto members = shipped_members();
  members.erase(members.begin() + 2);  // the archive must not hold the runtime executable
  const std::string archive = testing::tar_gz(members);
  // Declares a separately downloaded runtime, with a size and digest of its own that are checked
  // apart from those of the archive.
  auto with_download = [&](json::Value& v) {
    at(v, {"runtime", "download"}) = json::Value(json::Object{
        {"url", "https://example.com/rt"},
        {"bytes", runtime_bytes.size()},
        {"verification", json::Value(json::Object{{"sha256", digest_of(runtime_bytes)}})}});
  };
  open({package_for(archive, with_download)});
  bool opened_late = false;
  auto opener = [&]() -> Expected<std::unique_ptr<archive::ByteSource>> {
    // Records whether extraction was the latest step when the stream was requested. The runtime
    // should be opened late, so that a bad archive costs no second download.
    opened_late = !reports_.empty() && reports_.back().phase == Progress::Phase::extracting;
    return std::unique_ptr<archive::ByteSource>(new Bytes(runtime_bytes));
  };
  // The package declares a download but no opener is passed, and that mismatch is refused.
  EXPECT_EQ(install(archive).error().message,
            "official runtime stream required exactly when declared");
  ASSERT_TRUE(install(archive, opener)) << install(archive, opener).error().chain();
  EXPECT_TRUE(opened_late);
  // The second "verifying" belongs to the runtime's own size and digest.
  EXPECT_EQ(phases(reports_),
            (std::vector<std::string>{"downloading", "verifying", "extracting",
                                      "downloading_runtime", "verifying", "activating", "ready"}));
  struct stat st;
  ::stat((version_dir() / "runtime/codex").c_str(), &st);
  // The runtime arrives as bare bytes without a mode, so the installer itself has to make it
  // executable for its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string with_runtime = testing::tar_gz(shipped_members());
  open({package_for(with_runtime, [&](json::Value& v) {
    with_download(v);
    // Version 1.2.3 is already installed by now. A new version number keeps this case from ending
    // in the error for a changed installed version.
    at(v, {"version"}) = "1.2.4";
  })});
  EXPECT_EQ(install(with_runtime, opener).error().message,
            "official runtime path must not be included in archive");
}

TEST_F(Install, PreparedRuntimesFromTheArchiveAndFromADownload) {
  const std::string runtime_archive = testing::runtime_archive();
  // Turns the package into one whose runtime is itself a tar.gz archive. The source is a piece of
  // JSON text that says where the archive comes from, and bin/tool and share/data are paths inside
  // it.
  auto prepared = [&](json::Value& v, const std::string& source) {
    at(v, {"runtime", "executable"}) = "bin/tool";
    at(v, {"runtime", "required_files"}) = json::Array{"share/data"};
    at(v, {"runtime", "preparation"}) =
        *json::parse(R"({"schema_version":1,"source":)" + source + R"(,"format":"tar_gz"})");
    at(v, {"compatibility", "required_host_capabilities"}).push_back("runtime.preparation.v1");
  };
  auto members = shipped_members();
  // Keeps the adapter and the notice; the runtime now comes packed in rt.tar.gz.
  members.resize(2);
  members.push_back({.name = "rt.tar.gz", .data = runtime_archive});
  const std::string bundled_archive = testing::tar_gz(members);
  open({package_for(bundled_archive, [&](json::Value& v) {
    prepared(v, R"({"type":"bundled","path":"rt.tar.gz"})");
  })});
  ASSERT_TRUE(install(bundled_archive)) << install(bundled_archive).error().chain();
  // The first "extracting" unpacks the package, the second the runtime archive found inside it. No
  // runtime download appears, as the source is bundled.
  EXPECT_EQ(phases(reports_), (std::vector<std::string>{"downloading", "verifying", "extracting",
                                                        "extracting", "activating", "ready"}));
  // The extractor refuses this name at the root of a package archive, so the file must have been
  // written by the installer.
  EXPECT_TRUE(std::filesystem::exists(version_dir() / ".runtime.json"));

  // From a download (another artifact, so not yet cached): fetched once, then found in the
  // cache by another adapter.
  const std::string downloaded_runtime = testing::runtime_archive("#!/bin/sh\necho fetched\n");
  members.resize(2);
  const std::string plain = testing::tar_gz(members);
  const std::string source = R"({"type":"download","url":"https://example.com/rt.tgz","bytes":)" +
                             std::to_string(downloaded_runtime.size()) +
                             R"(,"verification":{"sha256":")" + digest_of(downloaded_runtime) +
                             R"("}})";
  auto downloaded = package_for(plain, [&](json::Value& v) {
    prepared(v, source);
    // Codex 1.2.3 is installed from the bundled archive and cannot be changed, so the new source
    // needs a new version.
    at(v, {"version"}) = "2.0.0";
  });
  auto other = package_for(plain, [&](json::Value& v) {
    prepared(v, source);
    at(v, {"id"}) = "other";
  });
  open({downloaded, other});
  // Counts how often the runtime stream is requested over both installs.
  int opened = 0;
  auto opener = [&]() -> Expected<std::unique_ptr<archive::ByteSource>> {
    ++opened;
    return std::unique_ptr<archive::ByteSource>(new Bytes(downloaded_runtime));
  };
  // The result is kept, so a failure prints the error of this attempt and not that of a repeated
  // one.
  auto downloaded_install = install(plain, opener);
  ASSERT_TRUE(downloaded_install) << downloaded_install.error().chain();
  EXPECT_EQ(phases(reports_), (std::vector<std::string>{"downloading", "verifying", "extracting",
                                                        "downloading_runtime", "verifying",
                                                        "extracting", "activating", "ready"}));
  // No opener is passed although the package declares a download. This works because the runtime
  // is already in the cache, and the steps below accordingly have no runtime download and no
  // second extraction.
  ASSERT_TRUE(install(plain, std::nullopt, "other"))
      << install(plain, std::nullopt, "other").error().chain();
  EXPECT_EQ(phases(reports_), (std::vector<std::string>{"downloading", "verifying", "extracting",
                                                        "activating", "ready"}));
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(store_->resolve("other"));
  expect_staging_empty();
}

TEST_F(Install, ADamagedVersionIsReplacedUnlessLeased) {
  const std::string archive = testing::tar_gz(shipped_members());
  Manager& store = open({package_for(archive)});
  ASSERT_TRUE(install(archive));
  // The lease marks the version as in use for as long as it is held.
  auto lease = store.resolve("codex");
  ASSERT_TRUE(lease);
  // Without its receipt the version counts as damaged, so the next install tries to replace it
  // instead of just activating it.
  std::filesystem::remove(version_dir() / ".package.json");
  EXPECT_EQ(install(archive).error().message, "adapter version is in use");
  // Releasing the lease is what lets the same install succeed below.
  lease->reset();
  // A file from outside the package shows whether the directory is replaced as a whole. Unpacking
  // over the old one would leave it there.
  testing::write_file(version_dir() / "stale-file", "old");
  ASSERT_TRUE(install(archive));
  EXPECT_FALSE(std::filesystem::exists(version_dir() / "stale-file"));
  EXPECT_TRUE(store.read_package("codex", "1.2.3"));
  expect_staging_empty();
}

// Stands in for the network: it notes each URL and gives the scripted answer, or a connection
// failure while none is set.
class ScriptedClient : public DownloadClient {
 public:
  Expected<DownloadResponse> get(const boost::urls::url& url) override {
    requested.push_back(std::string(url.buffer()));
    if (!answer) return fail("connection refused");
    DownloadResponse response;
    response.status = answer->status;
    response.content_length = answer->content_length;
    // The body is the same 4 bytes whatever length the answer claims, so a case can announce a
    // length that differs from it.
    response.body = std::make_unique<Bytes>("body");
    return response;
  }
  struct Answer {
    unsigned status;
    std::optional<std::uint64_t> content_length;
  };
  std::optional<Answer> answer;
  std::vector<std::string> requested;
};

TEST(DownloadGate, StatusAndLengthMustFitTheCatalog) {
  ScriptedClient client;
  // No answer is set yet, so the transport itself fails. The message then has no HTTP status to
  // name.
  EXPECT_EQ(download_response(client, "https://example.com/a", 4).error().message,
            "package download failed");
  struct Case {
    ScriptedClient::Answer answer;
    const char* error;
  };
  // The expected size is 4. Other 2xx codes such as 204 pass, but 206 is refused even with the
  // right length, since it stands for part of a file. A missing length fails just like a wrong
  // one.
  for (const Case& c : {Case{{200, 4}, nullptr}, Case{{204, 4}, nullptr},
                        Case{{404, 4}, "package download failed with HTTP 404"},
                        Case{{302, std::nullopt}, "package download failed with HTTP 302"},
                        Case{{206, 4}, "package download failed with HTTP 206"},
                        Case{{200, 5}, "download length does not match catalog"},
                        Case{{200, std::nullopt}, "download length does not match catalog"}}) {
    client.answer = c.answer;
    auto response = download_response(client, "https://example.com/a", 4);
    if (c.error == nullptr) {
      EXPECT_TRUE(response) << c.answer.status;
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message, c.error);
    }
  }
}

TEST(DownloadGate, RedirectRules) {
  auto url = [](std::string_view s) { return *catalog::validate_download_url(s); };
  // The first argument of check_redirect is the list of URLs requested so far, and the second is
  // the proposed target.
  const std::vector<boost::urls::url> https_first = {url("https://example.com/a")};
  EXPECT_TRUE(check_redirect(https_first, "https://cdn.example.com/a"));
  // After https a plain http target is refused, even on loopback. A chain that starts on loopback
  // http may move up to https, but not to http on another host.
  EXPECT_EQ(check_redirect(https_first, "http://127.0.0.1/a").error().message,
            "unsupported package redirect");
  EXPECT_EQ(check_redirect({url("http://127.0.0.1/a")}, "http://example.com/a").error().message,
            "unsupported package redirect");
  EXPECT_TRUE(check_redirect({url("http://127.0.0.1/a")}, "https://example.com/a"));
  // Four URLs stand for the first request and three redirects, so one more is still allowed. With
  // five in the list the next is refused, which matches the five requests counted for /loop in the
  // HTTP tests.
  std::vector<boost::urls::url> chain(4, url("https://example.com/a"));
  EXPECT_TRUE(check_redirect(chain, "https://example.com/b"));  // the fourth redirect
  chain.push_back(url("https://example.com/b"));
  EXPECT_EQ(check_redirect(chain, "https://example.com/c").error().message,
            "unsupported package redirect");
}

TEST_F(Install, AnInstalledVersionNeedsNoRequest) {
  const std::string archive = testing::tar_gz(shipped_members());
  Manager& store = open({package_for(archive)});
  ASSERT_TRUE(install(archive));
  // No answer is set, so any request would fail the install as well as show up in the requested
  // list.
  ScriptedClient client;
  std::vector<Progress> reports;
  ASSERT_TRUE(store.install("codex", client, [&](const Progress& p) { reports.push_back(p); }));
  EXPECT_TRUE(client.requested.empty());
  EXPECT_EQ(phases(reports), (std::vector<std::string>{"activating", "ready"}));
}

}  // namespace
}  // namespace orbivel_adapter_manager::manager
