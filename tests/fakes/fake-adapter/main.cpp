// A scripted coding-agent adapter for tests; see script.hpp for the script format.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "script.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

extern char** environ;

namespace fake_adapter {
namespace {
namespace json = support::json;

// Delayed answers write from their own threads. Holding this for a whole write keeps one line from
// landing inside another.
std::mutex output_mutex;
// Ids of the agent's replies read so far, for "await_reply".
std::mutex replies_mutex;
std::condition_variable replies_changed;
// Ids are added but never removed, so waiting for a reply that came earlier returns at once.
std::set<std::string> replies_seen;
std::FILE* log_file = nullptr;
std::FILE* sent_log_file = nullptr;  // guarded by output_mutex
std::vector<std::string> arguments;
json::Array inherited_fds;  // open before the fake opened anything itself

// Lists /proc/self/fd, leaving out "." and ".." and the descriptor opened for the listing itself.
// If the directory cannot be opened the list is empty.
json::Array open_fds() {
  json::Array fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

// Uses the wall clock, so times can be compared with those another process on the same computer
// takes.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write_all(int fd, std::string_view bytes) {
  std::lock_guard lock(output_mutex);
  // The time the write begins, logged with the bytes once they are written (the log's own write
  // is not the reader's wait), for a reader that times their way onward. The records are kept
  // until the fake waits or replies (flush_sent_log): a burst of lines costs no file write each,
  // which would take the processor from the reader it is timing.
  const std::int64_t began = now_us();
  // Taken before the loop below eats into `bytes`. One final newline is dropped because the record
  // adds its own; a burst of "a\nb\n" thus becomes one record with a single time, spread over two
  // lines.
  const std::string_view shown = bytes.ends_with('\n') ? bytes.substr(0, bytes.size() - 1) : bytes;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write gives up on the rest and skips the log record.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd == 1 && sent_log_file) {
    std::fprintf(sent_log_file, "%lld\t%.*s\n", static_cast<long long>(began),
                 static_cast<int>(shown.size()), shown.data());
  }
}

// Every write so far is in the sent log: called before the fake waits, replies or ends, so a
// reader that learns of a reply (or of the fake waiting) finds every line written before it.
void flush_sent_log() {
  // The mutex is not recursive, so this must not be called by code that already holds it.
  std::lock_guard lock(output_mutex);
  if (sent_log_file) std::fflush(sent_log_file);
}

void send_line(const json::Value& v) {
  write_all(1, json::to_text(v) + "\n");
}

// Two digits make one byte: "4a6f" gives "Jo". A lone last digit is ignored, and a pair such as
// "zz" makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A missing or unsuitable value counts as 0, so a sleep without "ms" does not wait and an exit
// without "code" ends with status 0.
std::uint64_t number(const json::Value& action, std::string_view key) {
  const json::Value* v = action.find(key);
  return v && v->if_u64() ? *v->if_u64() : 0;
}

std::string text(const json::Value& action, std::string_view key) {
  const json::Value* v = action.find(key);
  return v && v->if_string() ? *v->if_string() : std::string();
}

json::Value dump() {
  json::Object params;
  json::Array argv;
  for (const auto& arg : arguments) argv.push_back(arg);
  params["argv"] = std::move(argv);
  char cwd[4096];
  params["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  json::Object env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // Splits at the first "=", so "A=b=c" gives A the value "b=c"; entries without one are left
    // out.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  params["env"] = std::move(env);
  params["fds"] = inherited_fds;
  params["pid"] = static_cast<std::int64_t>(::getpid());
  params["pgid"] = static_cast<std::int64_t>(::getpgrp());
  // A null new action only reads the current one. An ignored SIGPIPE survives exec, so this shows
  // how the launching process left it.
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  params["sigpipe_default"] = pipe_action.sa_handler == SIG_DFL;
  return json::Object{{"jsonrpc", "2.0"}, {"method", "fake/dump"}, {"params", std::move(params)}};
}

[[noreturn]] void never_read_again() {
  // pause() returns after a handled signal, hence the loop. Only the calling thread stops: from a
  // delayed answer, the main thread goes on reading.
  for (;;) ::pause();
}

// Runs the actions in order on the calling thread, so on the main thread a waiting action also
// holds up reading. Each action goes through substitute with the request before its fields are
// read; unknown names are skipped.
void run_actions(const json::Value* actions, const json::Value& request) {
  if (!actions || !actions->is_array()) return;
  for (const auto& raw : *actions->if_array()) {
    const json::Value action = substitute(raw, request);
    const std::string name = text(action, "do");
    if (name == "send") {
      const json::Value* v = action.find("value");
      send_line(v ? *v : json::Value());
    } else if (name == "burst") {
      // One write for all the lines: the reader gets them in one read, with no pause between.
      std::string lines;
      if (const json::Value* values = action.find("values"); values && values->is_array()) {
        for (const auto& v : *values->if_array()) lines += json::to_text(v) + "\n";
      }
      write_all(1, lines);
    } else if (name == "raw") {
      write_all(1, action.find("hex") ? from_hex(text(action, "hex")) : text(action, "text"));
    } else if (name == "line_of") {
      // {"method":"fake/pad","params":"xxx..."} padded to the length asked for.
      const std::string head = R"({"method":"fake/pad","params":")";
      const std::string tail = R"("})";
      const std::size_t bytes = number(action, "bytes");
      // The fixed parts take 33 bytes, so "bytes": 100 adds 67 x's, and the newline comes on top.
      // Anything up to 33 gives the bare 33-byte line.
      const std::size_t pad =
          bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
      write_all(1, head + std::string(pad, 'x') + tail + "\n");
    } else if (name == "flood") {
      const json::Value* v = action.find("value");
      const std::string line = json::to_text(v ? *v : json::Value()) + "\n";
      std::string batch;
      // All copies are joined in memory and leave in one write_all call, so other output waits
      // until the reader has taken enough of them.
      for (std::uint64_t i = 0, n = number(action, "count"); i < n; ++i) batch += line;
      write_all(1, batch);
    } else if (name == "stderr") {
      write_all(2, text(action, "text"));
    } else if (name == "dump") {
      send_line(dump());
    } else if (name == "sleep_ms") {
      flush_sent_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(number(action, "ms")));
    } else if (name == "await_file") {
      flush_sent_log();
      const std::string path = text(action, "path");
      // Polls every millisecond with no time limit; a path that never appears holds this thread
      // for good.
      while (::access(path.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (name == "await_reply") {
      flush_sent_log();
      const std::string id = text(action, "id");
      std::unique_lock lock(replies_mutex);
      // Replies are recorded by the main thread's read loop. Run on that thread, this can only
      // find a reply already read; to wait for a later one, the answer needs a "delay_ms" so that
      // it has its own thread.
      replies_changed.wait(lock, [&] { return replies_seen.contains(id); });
    } else if (name == "stop_reading") {
      flush_sent_log();
      never_read_again();
    } else if (name == "close_stdout") {
      // The lock keeps the close from cutting into another thread's write. Later lines fail in
      // write_all and are dropped.
      std::lock_guard lock(output_mutex);
      ::close(1);
    } else if (name == "crash") {
      flush_sent_log();
      // Neither abort nor _Exit can be relied on to write out stdio buffers, so the sent log is
      // flushed before each.
      std::abort();
    } else if (name == "exit") {
      flush_sent_log();
      std::_Exit(static_cast<int>(number(action, "code")));
    }
  }
}

// Runs "before", then the reply, then "after". A "silent" answer sends no reply but still runs
// both action lists.
void answer(const json::Value& request, const json::Value& scripted_answer) {
  const json::Value a = substitute(scripted_answer, request);
  run_actions(a.find("before"), request);
  if (!a.find("silent")) {
    json::Object reply;
    const json::Value* id = a.find("id");
    // A scripted id replaces the request's own, so a test can send a mismatched reply. The
    // dereference relies on handle_line passing only messages with an id.
    reply["id"] = id ? *id : *request.find("id");
    reply["jsonrpc"] = "2.0";
    // The first match wins: "error", then "dump", then "no_result", which leaves the reply with
    // neither result nor error. Otherwise the scripted result is used, or a default value if there
    // is none.
    if (const json::Value* error = a.find("error")) {
      reply["error"] = *error;
    } else if (a.find("dump")) {
      reply["result"] = *dump().find("params");
    } else if (!a.find("no_result")) {
      const json::Value* result = a.find("result");
      reply["result"] = result ? *result : json::Value();
    }
    flush_sent_log();
    send_line(json::Value(std::move(reply)));
  }
  run_actions(a.find("after"), request);
}

void handle_request(Script& script, const json::Value& request) {
  const std::string method = *request.find("method")->if_string();
  // Picked on the reading thread before any delay, so scripted answers follow the order of
  // requests even when their replies overtake one another.
  const json::Value scripted_answer = script.next_answer(method);
  // A shutdown ends the process after its answer unless the script says "stay". Its "delay_ms" is
  // ignored, since the exit below must come after the answer.
  const bool exits = method == "shutdown" && !scripted_answer.find("stay");
  const std::uint64_t delay = number(scripted_answer, "delay_ms");
  if (delay > 0 && !exits) {
    // Captured by value: the caller's parsed request is gone long before the thread wakes.
    std::thread([request, scripted_answer, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      answer(request, scripted_answer);
    }).detach();
    return;
  }
  answer(request, scripted_answer);
  if (exits) {
    flush_sent_log();
    std::_Exit(0);
  }
}

void handle_line(Script& script, std::string_view line) {
  if (log_file) {
    std::fprintf(log_file, "%lld\t%.*s\n", static_cast<long long>(now_us()),
                 static_cast<int>(line.size()), line.data());
    std::fflush(log_file);
  }
  auto parsed = json::parse(line);
  if (!parsed) return;
  const json::Value* method = parsed->find("method");
  // A string method with an id is a request; failing that, a string id marks a reply.
  // Notifications and replies with other kinds of id are logged but otherwise ignored.
  if (method && method->is_string() && parsed->find("id")) {
    handle_request(script, *parsed);
  } else if (const json::Value* id = parsed->find("id"); id && id->is_string()) {
    std::lock_guard lock(replies_mutex);
    replies_seen.insert(*id->if_string());
    // Wakes every waiter, since several delayed answers may be waiting for different ids.
    replies_changed.notify_all();
  }
}

int run(int argc, char** argv) {
  // Has to come first: the script and log files opened below would otherwise show up as inherited.
  inherited_fds = open_fds();
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  Script script;
  if (argc > 1) {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed) {
      write_all(2, "fake_adapter: bad script: " + parsed.error().message() + "\n");
      return 2;
    }
    script.value = std::move(*parsed);
  }
  const std::string log_path = text(script.value, "log");
  // Append mode keeps what earlier runs logged, and "e" closes the file on exec. If opening fails
  // the pointer stays null and nothing is logged.
  if (!log_path.empty()) log_file = std::fopen(log_path.c_str(), "ae");
  const std::string sent_log_path = text(script.value, "sent_log");
  if (!sent_log_path.empty()) sent_log_file = std::fopen(sent_log_path.c_str(), "ae");
  // Finishes before the first read, so a blocking start action leaves the agent's input waiting in
  // the pipe.
  run_actions(script.value.find("on_start"), json::Value());

  std::string pending;
  char buffer[65536];
  for (;;) {
    flush_sent_log();
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Handles complete lines and keeps the rest for the next read: "a\nb\nc" handles "a" and "b"
    // and leaves "c". The views point into `pending`, so it is trimmed only after the loop.
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      handle_line(script, std::string_view(pending).substr(start, lf - start));
    }
    pending.erase(0, start);
  }
  run_actions(script.value.find("on_eof"), json::Value());
  // Its agent is gone. Answers still waiting on their threads (for a reply, a file) would hold up
  // the exit's destructors, and the adapter would outlive its agent: it ends here instead.
  for (std::FILE* file : {log_file, sent_log_file}) {
    // _Exit skips the usual stdio flush, so buffered log records are written out here.
    if (file) std::fflush(file);
  }
  std::_Exit(0);
}

}  // namespace
}  // namespace fake_adapter

int main(int argc, char** argv) {
  return fake_adapter::run(argc, argv);
}
