// A turn's round trip through the whole agent: a device on this computer sends "turn.start" to
// the real `orbivel serve`, the agent runs it on the fake adapter (installed as an adapter
// package), the adapter streams a message in 0 or 100 content deltas, and the device waits for
// the event that settles the turn. Reported: the median and 99th percentile turn in
// milliseconds (p50_ms, p99_ms) over the iterations, and the same of the first content frame's
// arrival after "turn.start" (first_frame_p50_ms, first_frame_p99_ms) and after the adapter
// began to write it (from_write_p50_ms, from_write_p99_ms, taken from the adapter's log of its
// writes), beside a Ping on the same socket after each turn (ping_p50_ms, ping_p99_ms). A content
// frame reaches a device only after the stored item that opened it, and the adapter writes the
// item just before the frame: beside the frame, one bare commit as the store makes it
// (commit_floor_p50_ms, commit_floor_p99_ms), taken after each turn.
//
// Baselines, in the same run: a Ping and one query ("workspaces.list") on the same socket, the
// floor of a device's round trip through the TLS websocket and the hub (and the coordinator);
// and the turn's floor: the transactions a turn commits (learned once from an agent that logs
// its statements, sql_trace.cpp), replayed statement for statement on a copy of the agent's
// database, then one line's round trip through a child process. Each turn is followed by one
// floor (floor_p50_ms, floor_p99_ms) and reports its own multiple of it (x_floor_p50_ms,
// x_floor_p99_ms: ratios, despite the name), so that a disk whose load swings compares a turn
// with the floor of the same moment. Beside it the older, lighter floor: as many commits as a
// turn makes, each one bare insert (insert_floor_*, x_insert_floor_*).
//
// ORBIVEL_BENCH_AGENT names another build of the program to serve the turns (an earlier one, to
// set beside this one in the same run); this build's by default.
//
// Command ids are unique for the whole process, so every repetition runs new turns (a repeated
// id is rightly taken for a retry of the same command).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter_script.hpp"
#include "agent_process.hpp"
#include "coordinator/workspace.hpp"
#include "device.hpp"
#include "fake_catalog/adapter_package.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using orbivel_e2e::AgentProcess;
using orbivel_e2e::Device;
using Clock = std::chrono::steady_clock;

std::string member(const json::Value& record, std::string_view key) {
  const json::Value* found = record.find(key);
  return found && found->if_string() ? *found->if_string() : std::string();
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// One agent with one session, served from a temporary directory for the whole program.
class Agent {
 public:
  // A traced agent writes every statement it runs to sql_log() (sql_trace.cpp).
  explicit Agent(int deltas, bool traced = false) {
    char pattern[] = "/tmp/orbivel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    base_ = pattern;
    const auto data_dir = base_ / "orbivel" / "production";
    const auto workspace = base_ / "workspace";
    std::filesystem::create_directories(workspace);
    const auto script = base_ / "script.json";
    auto script_value =
        json::parse(orbivel_e2e::adapter_script(orbivel_e2e::streamed_message(deltas)));
    if (!script_value || !script_value->is_object()) throw std::runtime_error("bad script");
    sent_log_ = base_ / "sent.log";
    (*script_value)["sent_log"] = json::Value(sent_log_.string());
    // The adapter answers at once: its floor is a bare round trip, with no time of its own.
    if (auto* start_turn = (*script_value)["methods"]["start_turn"].if_object()) {
      start_turn->erase("delay_ms");
    }
    std::ofstream(script) << json::to_text(*script_value);
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    if (auto failed = fake_catalog::install_adapter(data_dir / "adapters", fake)) {
      throw std::runtime_error(*failed);
    }
    std::vector<std::string> environment{"XDG_DATA_HOME=" + base_.string(), "HOME=/nonexistent",
                                         "PATH=/usr/bin:/bin"};
    if (traced) {
      environment.push_back(std::string("LD_PRELOAD=") + ORBIVEL_SQL_TRACE);
      environment.push_back("ORBIVEL_BENCH_SQL_LOG=" + sql_log().string());
    }
    const char* program = std::getenv("ORBIVEL_BENCH_AGENT");
    process_ = std::make_unique<AgentProcess>(
        program ? std::string(program) : std::string(ORBIVEL_EXECUTABLE),
        std::vector<std::string>{"serve", "--managed", "--addr", "127.0.0.1:0"}, environment);
    auto line = process_->read_line(60s);
    if (!line) throw std::runtime_error("no ready line: " + process_->errors());
    auto ready = json::parse(*line);
    if (!ready) throw std::runtime_error("bad ready line");
    auto connected = Device::connect({.port = port_of(member(*ready, "listen_addr")),
                                      .fingerprint = member(*ready, "fingerprint"),
                                      .token = member(*ready, "token"),
                                      .device_id = "bench"});
    if (auto* error = std::get_if<std::string>(&connected)) throw std::runtime_error(*error);
    device_.emplace(std::move(std::get<Device>(connected)));

    auto opened =
        device_->agent_command("open", "workspace.open",
                               json::to_text(orbivel_e2e::object({{"path", workspace.string()}})));
    const std::string workspace_id =
        orbivel_agent::coordinator::workspace_id(std::filesystem::canonical(workspace).string());
    auto created = device_->agent_command(
        "create", "session.create",
        json::to_text(orbivel_e2e::object(
            {{"session_id", "s1"}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
    if (!opened || opened->status != rpc::ReplyStatus::Accepted || !created ||
        created->status != rpc::ReplyStatus::Accepted || !device_->subscribe("s1", std::nullopt)) {
      throw std::runtime_error("no session");
    }
  }
  ~Agent() {
    device_.reset();
    process_->close_input();
    (void)process_->wait_exit(30s);
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  Device& device() { return *device_; }
  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path sql_log() const { return base_ / "sql.log"; }

  // When the adapter began to write the first line holding `text` since the last call, on the
  // system clock.
  std::optional<std::chrono::system_clock::time_point> next_write_of(std::string_view text) {
    std::ifstream log(sent_log_);
    log.seekg(sent_read_);
    std::optional<std::chrono::system_clock::time_point> found;
    std::string record;
    while (std::getline(log, record)) {
      sent_read_ += static_cast<std::streamoff>(record.size() + 1);
      const auto tab = record.find('\t');
      if (found || tab == std::string::npos || record.find(text, tab) == std::string::npos)
        continue;
      found = std::chrono::system_clock::time_point(
          std::chrono::microseconds(std::stoll(record.substr(0, tab))));
    }
    return found;
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path sent_log_;
  std::streamoff sent_read_ = 0;
  std::unique_ptr<AgentProcess> process_;
  std::optional<Device> device_;
};

Agent& agent(int deltas) {
  if (deltas == 0) {
    static Agent none(0);
    return none;
  }
  static Agent hundred(100);
  return hundred;
}

std::uint64_t next_id() {
  static std::uint64_t n = 0;
  return n++;
}

double ms_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

void report_percentiles(benchmark::State& state, std::vector<double> samples_ms,
                        const std::string& prefix = "") {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  auto at = [&](double q) {
    return samples_ms[std::min(
        samples_ms.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(samples_ms.size())))];
  };
  state.counters[prefix + "p50_ms"] = at(0.50);
  state.counters[prefix + "p99_ms"] = at(0.99);
}

void BM_PingRoundTrip(benchmark::State& state) {
  Device& device = agent(0).device();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto begun = Clock::now();
    if (!device.ping(next_id())) {
      state.SkipWithError("no pong");
      return;
    }
    samples.push_back(ms_since(begun));
  }
  report_percentiles(state, std::move(samples));
}
BENCHMARK(BM_PingRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_QueryRoundTrip(benchmark::State& state) {
  Device& device = agent(0).device();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto begun = Clock::now();
    auto reply = device.query("q" + std::to_string(next_id()), "workspaces.list");
    if (!reply) {
      state.SkipWithError("no reply");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  report_percentiles(state, std::move(samples));
}
BENCHMARK(BM_QueryRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A steady-clock time on the system clock, to set beside the adapter's log.
std::chrono::system_clock::time_point on_system_clock(Clock::time_point at) {
  const auto steady_now = Clock::now();
  const auto system_now = std::chrono::system_clock::now();
  return system_now -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_now - at);
}

// The agent's database: the largest SQLite file under its data directory.
std::filesystem::path agent_database(const std::filesystem::path& base) {
  std::filesystem::path found;
  std::uintmax_t largest = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file()) continue;
    char magic[16] = {};
    std::ifstream(entry.path(), std::ios::binary).read(magic, sizeof magic);
    if (std::string_view(magic, sizeof magic) != std::string_view("SQLite format 3\0", 16)) {
      continue;
    }
    if (entry.file_size() > largest) {
      largest = entry.file_size();
      found = entry.path();
    }
  }
  return found;
}

// The file change counter of a database in rollback-journal mode: one more for every commit.
std::uint32_t change_counter(const std::filesystem::path& database) {
  unsigned char header[28] = {};
  std::ifstream(database, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
  return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
         (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
}

bool run_turn(Device& device) {
  auto ack = device.command("s1", "turn-" + std::to_string(next_id()), "turn.start",
                            R"({"input":[{"type":"text","text":"hi"}]})");
  return ack && ack->status == rpc::ReplyStatus::Accepted &&
         !device.events_until(orbivel_e2e::settles_turn).empty();
}

// A connection opened as the agent's store opens its own: read-write, created when missing, URI
// names, no serialisation of its own, extended result codes, a 5 s busy wait; no pragma.
sqlite3* open_as_the_store(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Every page of `from` into `to`, in one transaction of `to`'s connection.
bool copy_database(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return false;
  const int stepped = sqlite3_backup_step(backup, -1);
  return sqlite3_backup_finish(backup) == SQLITE_OK && stepped == SQLITE_DONE;
}

std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      fields.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      fields.back() += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

std::string first_word(std::string_view statement) {
  std::string word;
  for (const char c : statement) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (word.empty()) continue;
      break;
    }
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return word;
}

// What one turn with 0 deltas commits, learned once from an agent of its own that writes every
// statement it runs to a log (sql_trace.cpp): the agent's database just before the turn, the
// commits counted on it from the turn's start until what the turn left behind has settled, and
// the transactions that wrote, statement by statement with their values.
struct TurnCommits {
  std::filesystem::path snapshot;
  std::uint64_t commits = 0;
  std::vector<std::vector<std::string>> transactions;
};

// The writing transactions of the agent's `database` among the logged statements from byte
// `from` on: BEGIN to COMMIT, or a lone statement that writes (it commits by itself).
std::vector<std::vector<std::string>> logged_transactions(const std::filesystem::path& log,
                                                          std::streamoff from,
                                                          const std::filesystem::path& database) {
  std::ifstream in(log);
  std::set<std::string> connections;  // those open on the agent's database
  std::vector<std::vector<std::string>> transactions;
  std::optional<std::vector<std::string>> open;
  bool wrote = false;
  std::string line;
  std::streamoff at = 0;
  while (std::getline(in, line)) {
    const bool counted = at >= from;
    at += static_cast<std::streamoff>(line.size() + 1);
    const auto fields = split_tabs(line);
    if (fields.size() == 3 && fields[0] == "open") {
      std::error_code ignored;
      if (std::filesystem::equivalent(fields[2], database, ignored)) connections.insert(fields[1]);
      continue;
    }
    if (!counted || fields.size() != 4 || fields[0] != "run" || !connections.contains(fields[1])) {
      continue;
    }
    const std::string& statement = fields[3];
    const bool reads_only = fields[2] == "1";
    const std::string word = first_word(statement);
    if (!open) {
      if (word == "BEGIN") {
        open.emplace(1, statement);
        wrote = false;
      } else if (!reads_only) {
        transactions.push_back({statement});
      }
      continue;
    }
    open->push_back(statement);
    if (word == "COMMIT" || word == "END") {
      if (wrote) transactions.push_back(std::move(*open));
      open.reset();
    } else if (word == "ROLLBACK") {
      open.reset();  // undone: no commit
    } else if (!reads_only) {
      wrote = true;
    }
  }
  return transactions;
}

const TurnCommits& captured_turn() {
  static const TurnCommits captured = [] {
    TurnCommits turn;
    Agent traced(0, true);
    if (!run_turn(traced.device())) return turn;  // the session's first turn does more
    std::this_thread::sleep_for(200ms);           // what that turn left behind settles
    const auto database = agent_database(traced.base());
    if (database.empty()) return turn;
    turn.snapshot = agent(0).base() / "floor-snapshot.sqlite";
    sqlite3* source = open_as_the_store(database);
    sqlite3* snapshot = open_as_the_store(turn.snapshot);
    const bool copied = source && snapshot && copy_database(source, snapshot);
    sqlite3_close(source);
    sqlite3_close(snapshot);
    if (!copied) return turn;
    std::error_code ignored;
    const auto logged =
        static_cast<std::streamoff>(std::filesystem::file_size(traced.sql_log(), ignored));
    const std::uint32_t before = change_counter(database);
    if (!run_turn(traced.device())) return turn;
    std::this_thread::sleep_for(200ms);
    turn.commits = static_cast<std::uint64_t>(change_counter(database) - before);
    turn.transactions = logged_transactions(traced.sql_log(), logged, database);
    return turn;
  }();
  return captured;
}

// A child process that echoes each line back: the bare bridge.
class EchoChild {
 public:
  EchoChild() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~EchoChild() {
    ::close(in_);
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool round_trip(const std::string& line) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::size_t got = 0;
    char buffer[4096];
    while (got < line.size()) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// The turn's floors, each followed by one line through the bare bridge, on connections beside
// the agent's database opened as its store opens it:
// - sample(): the transactions a turn commits, the same statements with the same values on the
//   same schema, replayed on a copy of the agent's database as it was before the turn (the copy
//   is laid anew, untimed, before every replay);
// - insert_sample(): as many commits as a turn makes, each one bare insert.
class Floor {
 public:
  Floor() : turn_(captured_turn()) {
    const auto base = agent(0).base();
    insert_db_ = open_as_the_store(base / "floor-insert.sqlite");
    if (insert_db_ == nullptr ||
        sqlite3_exec(insert_db_, "CREATE TABLE IF NOT EXISTS t (v TEXT)", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(insert_db_, "INSERT INTO t (v) VALUES ('a turn''s event')", -1, &insert_,
                           nullptr) != SQLITE_OK) {
      failed_ = "no bare store";
      return;
    }
    commit_db_ = open_as_the_store(base / "floor-commit.sqlite");
    if (commit_db_ == nullptr ||
        sqlite3_exec(commit_db_, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(commit_db_, "CREATE TABLE IF NOT EXISTS t (v TEXT)", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(commit_db_, "INSERT INTO t (v) VALUES ('an item''s event')", -1,
                           &commit_, nullptr) != SQLITE_OK) {
      failed_ = "no store for one commit";
      return;
    }
    if (turn_.commits == 0 || turn_.transactions.empty()) {
      failed_ = "no turn to learn the commits from";
      return;
    }
    snapshot_db_ = open_as_the_store(turn_.snapshot);
    replay_db_ = open_as_the_store(base / "floor-replay.sqlite");
    if (snapshot_db_ == nullptr || replay_db_ == nullptr) failed_ = "no copy of the agent's store";
  }
  ~Floor() {
    finalize_replay();
    sqlite3_finalize(insert_);
    sqlite3_finalize(commit_);
    for (sqlite3* db : {insert_db_, commit_db_, snapshot_db_, replay_db_}) sqlite3_close(db);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // Empty when both floors can be taken.
  const std::string& failed() const { return failed_; }
  std::uint64_t commits() const { return turn_.commits; }
  std::size_t transactions() const { return turn_.transactions.size(); }
  std::size_t statements() const {
    std::size_t count = 0;
    for (const auto& transaction : turn_.transactions) count += transaction.size();
    return count;
  }

  // One bare insert committed with the store's durability (PRAGMA synchronous = EXTRA), in
  // milliseconds; nothing when it failed.
  std::optional<double> commit_sample() {
    if (commit_ == nullptr) return std::nullopt;
    const auto begun = Clock::now();
    sqlite3_reset(commit_);
    if (sqlite3_step(commit_) != SQLITE_DONE) return std::nullopt;
    return ms_since(begun);
  }

  // The replayed turn in milliseconds; nothing when the copy, a statement or the echo failed.
  std::optional<double> sample() {
    if (!failed_.empty() || !lay_copy()) return std::nullopt;
    const auto begun = Clock::now();
    for (auto& transaction : replay_) {
      for (sqlite3_stmt* statement : transaction) {
        int rc = SQLITE_ROW;
        while (rc == SQLITE_ROW) rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        if (rc != SQLITE_DONE) {
          failed_ = std::string("replay: ") + sqlite3_errmsg(replay_db_);
          return std::nullopt;
        }
      }
    }
    if (!bridge_.round_trip(line_)) return std::nullopt;
    return ms_since(begun);
  }

  // The bare inserts in milliseconds; nothing when a commit or the echo failed.
  std::optional<double> insert_sample() {
    if (insert_ == nullptr || turn_.commits == 0) return std::nullopt;
    const auto begun = Clock::now();
    for (std::uint64_t i = 0; i < turn_.commits; ++i) {
      sqlite3_reset(insert_);
      if (sqlite3_step(insert_) != SQLITE_DONE) return std::nullopt;
    }
    if (!bridge_.round_trip(line_)) return std::nullopt;
    return ms_since(begun);
  }

 private:
  // The database before the turn again, and the turn's statements prepared on it.
  bool lay_copy() {
    finalize_replay();
    if (!copy_database(snapshot_db_, replay_db_)) {
      failed_ = std::string("copy: ") + sqlite3_errmsg(replay_db_);
      return false;
    }
    for (const auto& transaction : turn_.transactions) {
      auto& prepared = replay_.emplace_back();
      for (const auto& text : transaction) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(replay_db_, text.c_str(), static_cast<int>(text.size()), &statement,
                               nullptr) != SQLITE_OK) {
          failed_ = std::string("prepare: ") + sqlite3_errmsg(replay_db_);
          return false;
        }
        prepared.push_back(statement);
      }
    }
    return true;
  }
  void finalize_replay() {
    for (auto& transaction : replay_) {
      for (sqlite3_stmt* statement : transaction) sqlite3_finalize(statement);
    }
    replay_.clear();
  }

  const TurnCommits& turn_;
  std::string failed_;
  sqlite3* insert_db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3* commit_db_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3* snapshot_db_ = nullptr;
  sqlite3* replay_db_ = nullptr;
  std::vector<std::vector<sqlite3_stmt*>> replay_;
  EchoChild bridge_;
  const std::string line_ = std::string(200, 'x') + "\n";
};

Floor& floor_of_a_turn() {
  static Floor floor;
  return floor;
}

void turn_round_trips(benchmark::State& state, int deltas) {
  Floor& floor = floor_of_a_turn();  // learning a turn's commits runs an agent of its own
  Agent& served = agent(deltas);
  Device& device = served.device();
  (void)served.next_write_of("");  // what earlier turns wrote is not this run's
  std::vector<double> samples;
  std::vector<double> first_frames;
  std::vector<double> from_writes;
  std::vector<double> pings;
  std::vector<double> commit_floors;
  std::vector<double> floors;
  std::vector<double> over_floor;
  std::vector<double> insert_floors;
  std::vector<double> over_insert_floor;
  for (auto _ : state) {
    const std::size_t chunks = device.stream_chunks();
    const auto begun = Clock::now();
    auto ack = device.command("s1", "turn-" + std::to_string(next_id()), "turn.start",
                              R"({"input":[{"type":"text","text":"hi"}]})");
    if (!ack || ack->status != rpc::ReplyStatus::Accepted) {
      state.SkipWithError("turn not accepted");
      return;
    }
    for (;;) {
      auto event = device.next_event();
      if (!event) {
        state.SkipWithError("turn did not settle");
        return;
      }
      if (orbivel_e2e::settles_turn(*event)) break;
    }
    const auto first_frame = device.stream_chunk_at(chunks);
    samples.push_back(ms_since(begun));
    state.PauseTiming();
    const auto written = served.next_write_of(R"("word0 ")");
    if (first_frame) {
      first_frames.push_back(
          std::chrono::duration<double, std::milli>(*first_frame - begun).count());
      if (written) {
        from_writes.push_back(
            std::chrono::duration<double, std::milli>(on_system_clock(*first_frame) - *written)
                .count());
      }
    }
    const auto pinged = Clock::now();
    if (!device.ping(next_id())) {
      state.SkipWithError("no pong");
      return;
    }
    pings.push_back(ms_since(pinged));
    if (auto sampled = floor.commit_sample()) commit_floors.push_back(*sampled);
    // The floors right after the turn, on the same disk at the same moment: the disk's load
    // swings too much on a shared machine for a floor measured apart.
    if (auto sampled = floor.sample()) {
      floors.push_back(*sampled);
      over_floor.push_back(samples.back() / *sampled);
    }
    if (auto sampled = floor.insert_sample()) {
      insert_floors.push_back(*sampled);
      over_insert_floor.push_back(samples.back() / *sampled);
    }
    state.ResumeTiming();
  }
  if (!floor.failed().empty()) state.SetLabel("no floor: " + floor.failed());
  report_percentiles(state, std::move(samples));
  report_percentiles(state, std::move(floors), "floor_");
  report_percentiles(state, std::move(over_floor), "x_floor_");
  report_percentiles(state, std::move(insert_floors), "insert_floor_");
  report_percentiles(state, std::move(over_insert_floor), "x_insert_floor_");
  report_percentiles(state, std::move(first_frames), "first_frame_");
  report_percentiles(state, std::move(from_writes), "from_write_");
  report_percentiles(state, std::move(pings), "ping_");
  report_percentiles(state, std::move(commit_floors), "commit_floor_");
}

void BM_TurnRoundTrip0Deltas(benchmark::State& state) {
  turn_round_trips(state, 0);
}
BENCHMARK(BM_TurnRoundTrip0Deltas)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TurnRoundTrip100Deltas(benchmark::State& state) {
  turn_round_trips(state, 100);
}
BENCHMARK(BM_TurnRoundTrip100Deltas)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floors alone, one after the other.
void BM_TurnFloor(benchmark::State& state) {
  Floor& floor = floor_of_a_turn();
  if (!floor.failed().empty()) {
    state.SkipWithError(floor.failed().c_str());
    return;
  }
  std::vector<double> samples;
  std::vector<double> insert_samples;
  for (auto _ : state) {
    auto sampled = floor.sample();
    auto inserted = floor.insert_sample();
    if (!sampled || !inserted) {
      state.SkipWithError(floor.failed().empty() ? "commit or echo failed"
                                                 : floor.failed().c_str());
      break;
    }
    samples.push_back(*sampled);
    insert_samples.push_back(*inserted);
  }
  state.counters["commits"] = static_cast<double>(floor.commits());
  state.counters["transactions"] = static_cast<double>(floor.transactions());
  state.counters["statements"] = static_cast<double>(floor.statements());
  report_percentiles(state, std::move(samples));
  report_percentiles(state, std::move(insert_samples), "insert_floor_");
}
BENCHMARK(BM_TurnFloor)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
