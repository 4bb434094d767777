// A turn's round trip through the whole agent: a device on this computer sends "turn.start" to
// the real `orbivel serve`, the agent runs it on the fake adapter (installed as an adapter
// package), the adapter streams a message in 0 or 100 content deltas, and the device waits for
// the event that settles the turn. Reported: the median and 99th percentile turn in
// milliseconds (p50_ms, p99_ms) over the iterations, and the same of the first content frame's
// arrival after "turn.start" (first_frame_p50_ms, first_frame_p99_ms) and after the adapter
// began to write it (from_write_p50_ms, from_write_p99_ms, taken from the adapter's log of its
// writes), beside a Ping on the same socket after each turn (ping_p50_ms, ping_p99_ms).
//
// Baselines, in the same run: a Ping and one query ("workspaces.list") on the same socket, the
// floor of a device's round trip through the TLS websocket and the hub (and the coordinator);
// and the turn's floor: as many commits as a turn makes (counted on the agent's database), each
// its own transaction on a bare SQLite connection in the same folder, plus one line's round trip
// through a child process. Each turn is followed by one floor (floor_p50_ms, floor_p99_ms) and
// reports its own multiple of it (x_floor_p50_ms, x_floor_p99_ms: ratios, despite the name), so
// that a disk whose load swings compares a turn with the floor of the same moment.
//
// Command ids are unique for the whole process, so every repetition runs new turns (a repeated
// id is rightly taken for a retry of the same command).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
  explicit Agent(int deltas) {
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
    process_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"serve", "--managed", "--addr", "127.0.0.1:0"},
        std::vector<std::string>{"XDG_DATA_HOME=" + base_.string(), "HOME=/nonexistent",
                                 "PATH=/usr/bin:/bin"});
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

// The commits of one turn with 0 deltas, counted on the agent's own database from the turn's
// start to the next turn's acknowledgement (the work a turn leaves behind counts too).
std::uint64_t commits_per_turn() {
  static const std::uint64_t counted = [] {
    Device& device = agent(0).device();
    const auto database = agent_database(agent(0).base());
    auto run_turn = [&device] {
      auto ack = device.command("s1", "turn-" + std::to_string(next_id()), "turn.start",
                                R"({"input":[{"type":"text","text":"hi"}]})");
      return ack && !device.events_until(orbivel_e2e::settles_turn).empty();
    };
    if (database.empty() || !run_turn()) return std::uint64_t{0};
    std::this_thread::sleep_for(200ms);  // what the last turn left behind settles
    const std::uint32_t before = change_counter(database);
    if (!run_turn()) return std::uint64_t{0};
    std::this_thread::sleep_for(200ms);
    return static_cast<std::uint64_t>(change_counter(database) - before);
  }();
  return counted;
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

// The turn's floor: as many commits as a turn makes, each its own transaction on a bare
// SQLite connection beside the agent's database, then one line through the bare bridge.
class Floor {
 public:
  Floor() : commits_(commits_per_turn()) {
    const auto path = agent(0).base() / "floor.sqlite";
    if (commits_ == 0 || sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS t (v TEXT)", nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_, "INSERT INTO t (v) VALUES ('a turn''s event')", -1, &insert_,
                           nullptr) != SQLITE_OK) {
      commits_ = 0;
    }
  }
  ~Floor() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // Zero when there was no turn to count or no bare store.
  std::uint64_t commits() const { return commits_; }

  // One floor in milliseconds; nothing when a commit or the echo failed.
  std::optional<double> sample() {
    const auto begun = Clock::now();
    for (std::uint64_t i = 0; i < commits_; ++i) {
      sqlite3_reset(insert_);
      if (sqlite3_step(insert_) != SQLITE_DONE) return std::nullopt;
    }
    if (!bridge_.round_trip(line_)) return std::nullopt;
    return ms_since(begun);
  }

 private:
  std::uint64_t commits_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  EchoChild bridge_;
  const std::string line_ = std::string(200, 'x') + "\n";
};

Floor& floor_of_a_turn() {
  static Floor floor;
  return floor;
}

void turn_round_trips(benchmark::State& state, int deltas) {
  Floor& floor = floor_of_a_turn();  // counting its commits runs turns of its own
  Agent& served = agent(deltas);
  Device& device = served.device();
  (void)served.next_write_of("");  // what earlier turns wrote is not this run's
  std::vector<double> samples;
  std::vector<double> first_frames;
  std::vector<double> from_writes;
  std::vector<double> pings;
  std::vector<double> floors;
  std::vector<double> over_floor;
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
    // The floor right after the turn, on the same disk at the same moment: the disk's load
    // swings too much on a shared machine for a floor measured apart.
    if (auto sampled = floor.sample()) {
      floors.push_back(*sampled);
      over_floor.push_back(samples.back() / *sampled);
    }
    state.ResumeTiming();
  }
  report_percentiles(state, std::move(samples));
  report_percentiles(state, std::move(floors), "floor_");
  report_percentiles(state, std::move(over_floor), "x_floor_");
  report_percentiles(state, std::move(first_frames), "first_frame_");
  report_percentiles(state, std::move(from_writes), "from_write_");
  report_percentiles(state, std::move(pings), "ping_");
}

void BM_TurnRoundTrip0Deltas(benchmark::State& state) {
  turn_round_trips(state, 0);
}
BENCHMARK(BM_TurnRoundTrip0Deltas)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TurnRoundTrip100Deltas(benchmark::State& state) {
  turn_round_trips(state, 100);
}
BENCHMARK(BM_TurnRoundTrip100Deltas)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TurnFloor(benchmark::State& state) {
  Floor& floor = floor_of_a_turn();
  if (floor.commits() == 0) {
    state.SkipWithError("no turn to count, or no bare store");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto sampled = floor.sample();
    if (!sampled) {
      state.SkipWithError("commit or echo failed");
      break;
    }
    samples.push_back(*sampled);
  }
  state.counters["commits"] = static_cast<double>(floor.commits());
  report_percentiles(state, std::move(samples));
}
BENCHMARK(BM_TurnFloor)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
