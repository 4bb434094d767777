// Attachment presentation: the request's headers, the cancel table, and opening or saving real
// files with a scripted save dialog and a recording opener.
#include "shell/presentations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace shell = orbivel_desktop::shell;
using namespace std::chrono_literals;

namespace {

// The headers come first here, the reverse of RawBody's own order, so that a test can leave the
// bytes at their default.
shell::RawBody body_with(std::vector<std::pair<std::string, std::string>> headers,
                         std::string bytes = "content") {
  return shell::RawBody{std::move(bytes), std::move(headers)};
}

// The baseline that is accepted. Each refused request below starts from this set and departs from
// it, so a refusal can be put down to the departure.
std::vector<std::pair<std::string, std::string>> good_headers() {
  return {{"x-orbivel-id", "p1"}, {"x-orbivel-action", "save"}, {"x-orbivel-name", "a b.txt"}};
}

TEST(PresentRequest, EveryMalformedRequestIsAnInvalidAttachment) {
  // Changes a header that is already present and adds nothing. A name missing from good_headers()
  // would return the baseline unchanged, and the case would then be a valid request.
  auto replaced = [](std::string name, std::string value) {
    auto headers = good_headers();
    for (auto& [key, v] : headers) {
      if (key == name) v = value;
    }
    return headers;
  };
  auto without = [](std::string name) {
    auto headers = good_headers();
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    return headers;
  };
  auto json_body = good_headers();
  json_body.emplace_back("content-type", "application/json");
  // The byte and id cases sit one past their limits: 20,971,521 bytes and 129 characters. The
  // action is matched with its case, so "OPEN" is not "open". A missing name is refused, and so is
  // one holding raw non-ASCII bytes.
  const shell::RawBody refused[] = {
      body_with(json_body, "[1,2]"),
      body_with(good_headers(), std::string(20 * 1024 * 1024 + 1, 'x')),
      body_with(replaced("x-orbivel-id", std::string(129, 'i'))),
      body_with(replaced("x-orbivel-action", "OPEN")),
      body_with(without("x-orbivel-name")),
      body_with(replaced("x-orbivel-name", "caf\xc3\xa9")),
  };
  for (const auto& body : refused) {
    auto read = shell::read_present_request(body);
    // An assertion rather than an expectation, because the lines after it read error(), which only
    // a failed result holds.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "attachment.invalid");
    EXPECT_EQ(read.error().message, "Invalid attachment");
  }
  // Both limits are inclusive: an id of exactly 128 characters with exactly 20,971,520 bytes is
  // read. The name comes back as sent, space included, since making it safe for a file is the
  // separate step tested below.
  auto read = shell::read_present_request(body_with(replaced("x-orbivel-id", std::string(128, 'i')),
                                                    std::string(20 * 1024 * 1024, 'x')));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->action, shell::PresentAction::save);
  EXPECT_EQ(read->name, "a b.txt");
}

TEST(PresentRequest, SafeNamesKeepOnlyPlainCharacters) {
  // Slashes turn into underscores while dots stay, so a path collapses into one file name.
  // Replacement goes by character and not by byte: the two bytes of the accented letter give one
  // underscore and the tab gives the other. An empty name gets a fallback, and 200 characters are
  // cut to 160.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"my file.txt", "my_file.txt"},
      {"", "Attachment"},
      {"caf\xc3\xa9\t.md", "caf__.md"},
      {std::string(200, 'n'), std::string(160, 'n')},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(shell::safe_attachment_name(name), safe);
}

class TableTest : public ::testing::Test {
 protected:
  // Declared before table_, so it is initialised before the table's clock can read it. The clock
  // reads this field at each call, which lets a test move time forward by adding to it instead of
  // sleeping.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  shell::Presentations table_{shell::PresentationSettings{60s, [this] { return now_; }}};
};

// Ids p0 to p63 fill the table, so p64 gets no flag. A null flag means there was no room; a flag
// that is present but true means the presentation was cancelled.
TEST_F(TableTest, SixtyFourEntriesAtMostAndCancelsBeforeTheirPresentation) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(table_.begin("main", "p" + std::to_string(i)));
  EXPECT_FALSE(table_.begin("main", "p64"));
  table_.cancel("main", "unknown");  // ignored while full
  table_.finish("main", "p0");
  // Finishing p0 freed one place. The flag comes back unset, which shows that the cancel sent
  // while the table was full left no trace.
  auto flag = table_.begin("main", "unknown");
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->load());

  table_.finish("main", "unknown");
  table_.finish("main", "p1");
  // Two finishes have made room, so this cancel is remembered for an id that has not begun. The
  // begin that follows receives a flag that is already set.
  table_.cancel("main", "early");
  auto early = table_.begin("main", "early");
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->load());

  table_.cancel_window("main");
  // p5 was begun in the loop and never finished, so beginning it again reaches the entry that
  // cancel_window has just marked.
  EXPECT_TRUE(table_.begin("main", "p5")->load());
}

TEST_F(TableTest, EntriesMadeOnlyByACancelExpire) {
  auto running = table_.begin("main", "running");
  // One running entry and 63 made by cancels add up to 64, so entries made by cancels count
  // towards the limit.
  for (int i = 0; i < 63; ++i) table_.cancel("main", "c" + std::to_string(i));
  EXPECT_FALSE(table_.begin("main", "more"));
  // One second past the 60s given to the table in the fixture.
  now_ += 61s;
  EXPECT_EQ(table_.size(), 1u);  // the running one stays however old
  EXPECT_TRUE(table_.begin("main", "more"));
}

// Answers the save dialog as a test says, and records that it was asked.
class ScriptedDialogs final : public shell::Dialogs {
 public:
  // Left empty, it stands for a dialog dismissed without a choice, which a save reports as false
  // and not as an error.
  std::optional<std::filesystem::path> answer;
  // A location outside the local file system was chosen.
  bool non_local = false;
  // Runs inside save_file after the request is recorded and before the answer is given, so a test
  // can change state while the dialog counts as open.
  std::function<void()> while_open;
  int asked = 0;

  boost::asio::awaitable<shell::DialogChoice> pick_folder(std::string) override {
    co_return std::nullopt;
  }
  // non_local is looked at before answer, so it wins when both are set.
  boost::asio::awaitable<shell::DialogChoice> save_file(std::string window,
                                                        std::string suggested) override {
    ++asked;
    suggested_ = suggested;
    window_ = window;
    if (while_open) while_open();
    if (non_local) co_return support::fail("dialog.not_local", "not a local path");
    co_return answer;
  }
  std::string suggested_;
  std::string window_;
};

class PresentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orbivel-present-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    // Only named here, not created: the cancel test relies on its absence to show that nothing was
    // copied.
    env_.cache_directory = root_ / "cache" / "attachment-view";
    env_.dialogs = dialogs_;
    env_.blocking = pool_.get_executor();
    // Records the path before deciding whether to fail, so opened_.back() also names the copy of a
    // failed opening.
    env_.open_path = [this](const std::filesystem::path& path) -> support::Result<void> {
      std::lock_guard lock(mutex_);
      opened_.push_back(path);
      if (!opener_works_) return support::fail("open.failed", "no opener");
      return {};
    };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs the coroutine on the pool and blocks until it ends, so the caller can inspect files and
  // recorded calls straight away. The outcome is flattened to text: "true", "false" or "code:
  // message".
  std::string present(shell::PresentAction action, std::string name, std::string bytes,
                      shell::CancelFlag flag = std::make_shared<std::atomic<bool>>(false)) {
    auto done = boost::asio::co_spawn(
        pool_,
        shell::present_attachment(env_, "main", flag, shell::PresentRequest{"p", action, name},
                                  std::move(bytes)),
        boost::asio::use_future);
    auto result = done.get();
    if (!result) return result.error().code + ": " + result.error().message;
    return *result ? "true" : "false";
  }

  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // The mask drops the file type, so a regular file's 0100600 reads as 0600. A path that cannot be
  // read gives 0, which matches none of the modes expected here.
  static unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  std::filesystem::path root_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  shell::PresentEnvironment env_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  bool opener_works_ = true;
};

TEST_F(PresentTest, SavingWritesExactlyTheBodyOverAChosenFile) {
  auto chosen = root_ / "existing.txt";
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // save. Being longer than "new", it would leave a tail if the save did not truncate.
  std::ofstream(chosen) << "an older and longer content";
  dialogs_->answer = chosen;
  EXPECT_EQ(present(shell::PresentAction::save, "my report.txt", "new"), "true");
  EXPECT_EQ(contents(chosen), "new");
  EXPECT_EQ(dialogs_->suggested_, "my_report.txt");
  EXPECT_EQ(dialogs_->window_, "main");

  dialogs_->answer.reset();
  EXPECT_EQ(present(shell::PresentAction::save, "x", "other"), "false");
  EXPECT_EQ(contents(chosen), "new");

  // The dialog's own code, dialog.not_local, does not reach the caller; it is replaced by the
  // general save failure.
  dialogs_->non_local = true;
  EXPECT_EQ(present(shell::PresentAction::save, "x", "other"),
            "attachment.save_failed: Could not save attachment");
}

TEST_F(PresentTest, ACancelStopsThePresentationAtItsNextStoppingPoint) {
  // Set before the start, so the save must stop without asking the dialog and the open without
  // making the cache directory.
  auto early = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(present(shell::PresentAction::save, "x", "b", early),
            "attachment.cancelled: File presentation cancelled");
  EXPECT_EQ(present(shell::PresentAction::open, "x", "b", early),
            "attachment.cancelled: File presentation cancelled");
  EXPECT_EQ(dialogs_->asked, 0);
  EXPECT_FALSE(std::filesystem::exists(env_.cache_directory));

  // A reload while the dialog is open: the choice that follows writes nothing.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // A usable path is answered, so only the flag raised by while_open can keep the file from being
  // written.
  dialogs_->answer = root_ / "chosen.txt";
  dialogs_->while_open = [flag] { flag->store(true); };
  EXPECT_EQ(present(shell::PresentAction::save, "x", "b", flag),
            "attachment.cancelled: File presentation cancelled");
  EXPECT_FALSE(std::filesystem::exists(root_ / "chosen.txt"));
}

TEST_F(PresentTest, OpeningMakesAPrivateCopyForTheOpenerEveryTime) {
  EXPECT_EQ(present(shell::PresentAction::open, "../notes.md", "abc"), "true");
  EXPECT_EQ(present(shell::PresentAction::open, "../notes.md", "abc"), "true");
  ASSERT_EQ(opened_.size(), 2u);
  // The same name and bytes still give two different paths, so one opening never overwrites the
  // copy of another.
  EXPECT_NE(opened_[0], opened_[1]);
  for (const auto& copy : opened_) {
    EXPECT_EQ(copy.parent_path(), env_.cache_directory);
    std::string name = copy.filename().string();
    // A prefix of 36 characters, a dash, then the 11 characters of ".._notes.md", making 48 in
    // all.
    ASSERT_EQ(name.size(), 37u + 11u) << name;
    EXPECT_EQ(name.substr(36), "-.._notes.md");
    EXPECT_EQ(contents(copy), "abc");
    EXPECT_EQ(mode(copy), 0600u);
  }
  EXPECT_EQ(mode(env_.cache_directory), 0700u);

  opener_works_ = false;
  EXPECT_EQ(present(shell::PresentAction::open, "x", "abc"),
            "attachment.open_failed: Could not open attachment");
  // When the opener fails, the copy made for it is removed again.
  EXPECT_FALSE(std::filesystem::exists(opened_.back()));
}

TEST_F(PresentTest, OpeningSweepsCopiesOlderThanADay) {
  // The directory has to exist before the aged files are written, since opening a stream does not
  // create folders.
  std::filesystem::create_directories(env_.cache_directory);
  auto aged = [&](const char* name, long seconds) {
    auto path = env_.cache_directory / name;
    std::ofstream(path) << "old";
    struct timeval times[2] = {};
    // Both the access and the modification time are moved back. This comes after the write, which
    // would otherwise set the modification time to now.
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
    ::utimes(path.c_str(), times);
    return path;
  };
  // A margin on each side of the day: the sweep reads the clock a moment later.
  auto young = aged("young", 86400 - 30);
  auto old = aged("old", 86400 + 2);
  EXPECT_EQ(present(shell::PresentAction::open, "x", "abc"), "true");
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_FALSE(std::filesystem::exists(old));
}

}  // namespace
