// An agent process killed with SIGKILL in the middle of a turn, with an approval and a question
// open, and what the next opening of its store settles.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_protocol/item.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "store/harness_sessions.hpp"
#include "store/schema.hpp"
#include "store/summary_items.hpp"
#include "support/json/write.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace orbivel_agent::harness::runtime {
namespace {

using namespace std::chrono_literals;
using adapter_protocol::item::ItemStatus;

// A child process whose standard output the test reads line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    kill();
    if (out_ >= 0) ::close(out_);
  }

  // The next line (without its end), or what was read when the output ended or `limit` passed.
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (::read(out_, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  // SIGKILL, and the signal that ended the child (0 when it ended otherwise).
  int kill() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string summary(const adapter_protocol::item::Item& item) {
  return item.kind + " " + item.id + " " + (item.body ? support::json::to_text(*item.body) : "");
}

TEST(InterruptedAgentTest, KilledMidTurnIsSettledOnTheNextOpen) {
  orbivel_agent::testing::TempDir dir;
  Child agent({ORBIVEL_INTERRUPTED_AGENT, dir.path().string(), ORBIVEL_FAKE_ADAPTER});
  ASSERT_EQ(agent.read_line(20s), "waiting");
  ASSERT_EQ(agent.kill(), SIGKILL);

  // The dead agent's lock went with it; what it stored stays open.
  auto opened = store::schema::open_with_attachment_root((dir / "agent.sqlite").string(),
                                                         dir / "attachments");
  ASSERT_TRUE(opened) << display(opened.error());
  store::SqliteStore db = std::move(*opened);
  const std::string session = "session-1";
  const std::string turn = turn_id_for(session, "device-1", "c1");
  ASSERT_EQ(*store::unfinished_turn_ids(db, session), std::vector<std::string>{turn});
  ASSERT_EQ(store::pending_approval_items(db, session)->size(), 1u);
  auto questions = store::pending_question_items(db, session);
  ASSERT_EQ(questions->size(), 1u);
  const std::string question = questions->front().id;
  const std::size_t before = db.events_after(session, 0)->size();

  ASSERT_TRUE(recover_interrupted_turn(db, session));
  auto events = *db.events_after(session, 0);
  std::vector<std::string> appended;
  for (std::size_t i = before; i < events.size(); ++i) {
    auto item = adapter_protocol::item::read_item_text(events[i].payload);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->status, item->kind == "turn" ? ItemStatus::failed : ItemStatus::completed);
    appended.push_back(summary(*item));
  }
  EXPECT_EQ(appended, (std::vector<std::string>{
                          "turn " + turn + R"( {"state":"failed","stopReason":"agent restarted"})",
                          R"(approval approval-call-1 {"decision":"deny"})",
                          "question " + question + R"( {"answers":[]})"}));
  EXPECT_TRUE(store::unfinished_turn_ids(db, session)->empty());
  EXPECT_TRUE(store::pending_approval_items(db, session)->empty());
  EXPECT_TRUE(store::pending_question_items(db, session)->empty());
  auto row = store::load_harness_session(db, session);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->active_turn_id);

  ASSERT_TRUE(recover_interrupted_turn(db, session));
  EXPECT_EQ(db.events_after(session, 0)->size(), events.size());  // nothing was left to settle
}

}  // namespace
}  // namespace orbivel_agent::harness::runtime
