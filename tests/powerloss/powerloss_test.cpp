// Power cuts at every sync point of the real `orbivel serve`. A killed process keeps every write
// the kernel took; a power cut keeps only what was synced. The agent runs one workload under the
// tracing shim (shim.cpp): appends from two devices, a turn with items and deltas, a pairing
// approval, an attachment upload and its publication, and a session trashed and restored. The
// devices note every acknowledgement they receive in the same log. Then, for each sync in the
// log, the disk is rebuilt as a cut right after it would leave it (replay.hpp), once with the
// unsynced writes dropped and once with each torn after its first sector, and opened with the
// agent's own code: the database passes its integrity check, everything acknowledged before the
// cut is there, no session has a gap in its seqs, every published attachment's file matches its
// row, the approved grant is in the access table, and the identity is the one the devices pinned.
//
// CI checks a fixed number of cut points spread over the log; ORBIVEL_POWERLOSS_CUT_POINTS=all
// checks every one (ORBIVEL_POWERLOSS_CUT_POINTS=N, N of them) and prints the figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "access/access.hpp"
#include "adapter_script.hpp"
#include "agent_process.hpp"
#include "coordinator/workspace.hpp"
#include "device.hpp"
#include "device_kit/credentials.hpp"
#include "fake_catalog/adapter_package.hpp"
#include "identity/identity.hpp"
#include "lan/testing/https_client.hpp"
#include "replay.hpp"
#include "serving.hpp"
#include "store/attachment_files.hpp"
#include "store/schema.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using namespace std::chrono_literals;
using orbivel_agent::lan::testing::http_request;
using orbivel_agent::lan::testing::HttpAnswer;
using orbivel_agent::lan::testing::https_exchange;

// Used when the environment sets no number; a log with fewer syncs has all of them checked.
constexpr std::size_t kCutPointsInCi = 40;
const std::string kTurn = R"({"input":[{"type":"text","text":"hi"}]})";

// A body that does not parse, a missing key and a value that is not a string all give an empty
// string, so callers notice a bad answer by comparing the result or checking the status first.
std::string member(const HttpAnswer& answer, std::string_view key) {
  auto parsed = json::parse(answer.body);
  const json::Value* found = parsed ? parsed->find(key) : nullptr;
  return found && found->if_string() ? *found->if_string() : std::string();
}

std::string text_of(const json::Value& record, std::string_view key) {
  const json::Value* found = record.find(key);
  return found && found->if_string() ? *found->if_string() : std::string();
}

// Splits on any run of white space, so a note's fields must not contain spaces themselves or the
// later ones shift.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A file that cannot be opened reads as empty text instead of an error; the caller's hash
// comparison is what notices a missing attachment.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the devices had been told by some point of the log, from their notes:
//   ready <fingerprint>                     the agent's ready line (its identity) was read
//   agent <device> <request>                an agent command was accepted
//   command <session> <device> <command>    a session command was accepted
//   appended <session> <command>            ... and it appended an event
//   event <session> <seq> <event id>        a device received a stored event
//   grant <grant id>                        the owner's approval was answered
//   attachment <id> <sha256>                an attachment's content was published
struct Acknowledged {
  // Empty until the replay passes the ready note, so earlier cuts are not held to an identity.
  std::optional<std::string> fingerprint;
  std::set<std::pair<std::string, std::string>> agent_commands;
  std::set<std::tuple<std::string, std::string, std::string>> commands;
  std::set<std::pair<std::string, std::string>> appended;
  // Keyed by session and seq, with the event id as the value, so a check can tell a replaced event
  // from a kept one.
  std::map<std::pair<std::string, std::uint64_t>, std::string> events;
  std::set<std::string> grants;
  std::map<std::string, std::string> attachments;
  std::size_t count = 0;

  // Fields are taken by position without a length check, so a note must be non-empty and hold
  // every field its kind lists. "event s1 7 e9" stores e9 under {s1, 7}.
  void take(const std::string& note) {
    const auto w = words(note);
    ++count;
    if (w[0] == "ready") fingerprint = w[1];
    if (w[0] == "agent") agent_commands.emplace(w[1], w[2]);
    if (w[0] == "command") commands.emplace(w[1], w[2], w[3]);
    if (w[0] == "appended") appended.emplace(w[1], w[2]);
    if (w[0] == "event") events[{w[1], std::stoull(w[2])}] = w[3];
    if (w[0] == "grant") grants.insert(w[1]);
    if (w[0] == "attachment") attachments[w[1]] = w[2];
  }
};

// Runs the traced agent once and keeps what the replay needs: the disk model, the log and the
// ready line. The helpers write a note only after the matching answer has been checked, so a
// note's place in the log marks the point from which a cut must preserve what it names.
class PowerLoss : public ::testing::Test {
 protected:
  // The agent gets only the base directory, as XDG_DATA_HOME, and finds the rest of this path
  // itself; the shim's root and the restarted copy must use the same layout.
  fs::path data_dir() const { return base_.path() / "orbivel" / "production"; }
  // Lies outside the traced root, so appending to the log is no part of the recorded tree.
  fs::path log() const { return base_.path() / "trace.log"; }
  void note(const std::string& text) { powerloss::append_note(log(), text); }

  void start() {
    fs::create_directories(data_dir());
    fs::create_directories(workspace_);
    const fs::path script = base_.path() / "script.json";
    std::ofstream(script) << adapter_script(streamed_message(20));
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    ASSERT_EQ(fake_catalog::install_adapter(data_dir() / "adapters", fake), std::nullopt);
    // Set up after the adapter is installed and before the agent starts. The installation runs in
    // the test's own process, without the shim, so the log alone could not rebuild those files.
    disk_.emplace(data_dir());
    // Port 0 lets the system choose, and the ready line reports the result. The shim is preloaded
    // into the agent only, and its two variables tell it where to write and which directory to
    // watch.
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"serve", "--managed", "--addr", "127.0.0.1:0"},
        std::vector<std::string>{
            "XDG_DATA_HOME=" + base_.path().string(), "HOME=/nonexistent", "PATH=/usr/bin:/bin",
            "LD_PRELOAD=" POWERLOSS_SHIM,
            std::string(powerloss::kLogVariable) + "=" + log().string(),
            std::string(powerloss::kRootVariable) + "=" + data_dir().string()});
    ASSERT_TRUE(agent_->started());
    auto line = agent_->read_line(60s);
    ASSERT_TRUE(line) << "no ready line; stderr: " << agent_->errors();
    auto ready = json::parse(*line);
    ASSERT_TRUE(ready) << *line;
    ready_ = *ready;
    // The first promise in the log: from here on, each cut must keep this identity.
    note("ready " + text_of(ready_, "fingerprint"));
  }

  // The ready line names two listeners: "listen_addr" for devices and "local_addr" for the owner's
  // requests.
  std::uint16_t port(std::string_view key) const { return port_of(text_of(ready_, key)); }

  // Aborts when the connection fails, because gtest's fatal assertions work only in functions
  // returning void and there is no Device to return.
  Device device(const std::string& id, const std::string& token) {
    auto connected = Device::connect({.port = port("listen_addr"),
                                      .fingerprint = text_of(ready_, "fingerprint"),
                                      .token = token,
                                      .device_id = id});
    if (auto* error = std::get_if<std::string>(&connected)) {
      ADD_FAILURE() << "device " << id << ": " << *error;
      std::abort();
    }
    return std::move(std::get<Device>(connected));
  }

  // A failed assertion returns from this helper before the note is written, so a refused command
  // never becomes a promise. It does not stop the caller, which is why calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  void agent_command(Device& device, const std::string& device_id, const std::string& request,
                     const std::string& method, const json::Value& payload) {
    auto ack = device.agent_command(request, method, json::to_text(payload));
    ASSERT_TRUE(ack) << method;
    ASSERT_EQ(ack->status, rpc::ReplyStatus::Accepted)
        << method << ": " << (ack->error ? ack->error->message : "");
    note("agent " + device_id + " " + request);
  }

  // Works on session s1 only. The device id and command id noted here are looked up again in the
  // commands table after each cut.
  void command(Device& device, const std::string& device_id, const std::string& command_id,
               const std::string& method, const std::string& payload) {
    auto ack = device.command("s1", command_id, method, payload);
    ASSERT_TRUE(ack) << method;
    ASSERT_EQ(ack->status, rpc::ReplyStatus::Accepted)
        << method << ": " << (ack->error ? ack->error->message : "");
    note("command s1 " + device_id + " " + command_id);
    // An accepted append promises a second thing, an event row carrying this command id. Other
    // methods, such as turn.start, are held only to their command row.
    if (method == "event.append") note("appended s1 " + command_id);
  }

  // Called once a whole batch has arrived, so the notes come later than the events themselves; a
  // cut between the two is not held to them.
  void seen(const std::vector<rpc::Event>& events) {
    for (const auto& event : events) {
      note("event " + event.session_id + " " + std::to_string(event.seq) + " " + event.event_id);
    }
  }

  // Goes to the local listener with the owner token from the ready line, unlike on_port, which
  // uses the device listener and whatever credentials the caller passes.
  HttpAnswer owner(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return https_exchange(
        {.port = port("local_addr"), .fingerprint = text_of(ready_, "fingerprint")},
        http_request(method, target,
                     {{"Authorization", "Bearer " + text_of(ready_, "owner_token")},
                      {"Content-Type", "application/json"}},
                     body));
  }
  HttpAnswer on_port(const std::string& method, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers,
                     const std::string& body) {
    return https_exchange(
        {.port = port("listen_addr"), .fingerprint = text_of(ready_, "fingerprint")},
        http_request(method, target, headers, body));
  }

  // The owner pairs a new device, which then publishes an attachment to the session.
  void pair_and_attach() {
    // The credential is made on the device's side, and the claim sends only its hash and grant id.
    // The steps depend on each other: the claim needs the invitation's id and secret, and the
    // decision needs the request id from the claim's reply.
    const auto credential = device_kit::make_v1_credential();
    auto invitation = owner("POST", "/v2/pairing/invitations", "{}");
    ASSERT_EQ(invitation.status, 200) << invitation.raw;
    const std::string id = member(invitation, "id");
    json::Value claim;
    claim["invitation_id"] = id;
    claim["claim_token"] = std::string(64, 'c');
    claim["device_name"] = "Tablet";
    claim["grant_id"] = credential.grant_id;
    claim["credential_hash"] = credential.credential_hash;
    auto claimed = on_port("POST", "/v2/pairing/claim",
                           {{"Authorization", "Bearer " + member(invitation, "secret")},
                            {"Content-Type", "application/json"}},
                           json::to_text(claim));
    ASSERT_EQ(claimed.status, 200) << claimed.raw;
    auto approved =
        owner("POST", "/v2/pairing/invitations/" + id + "/decision",
              "{\"request_id\":\"" + member(claimed, "request_id") + "\",\"approve\":true}");
    // Checks the reply's own word rather than the HTTP status; a body that does not parse gives an
    // empty string and fails here too.
    ASSERT_EQ(member(approved, "status"), "approved") << approved.raw;
    note("grant " + credential.grant_id);

    // Attachment transfers need the device's own authenticated socket.
    Device tablet = device(credential.device_id, credential.credential);
    const std::vector<std::pair<std::string, std::string>> auth{
        {"x-orbivel-device-id", credential.device_id},
        {"Authorization", "Bearer " + credential.credential}};
    for (int i = 0; i < 2; ++i) {
      // The index makes the two contents, and so their digests, differ. Each is 13 + 9000 = 9013
      // bytes, long enough to span several disk sectors, so a torn write leaves a file that no
      // longer matches its hash.
      const std::string content = "attachment " + std::to_string(i) + "\n" + std::string(9000, 'a');
      const std::string digest = support::encoding::sha256_hex(content);
      auto headers = auth;
      headers.emplace_back("Content-Type", "application/json");
      // A key of its own for each declaration, so the second is not taken for a repeat of the
      // first.
      headers.emplace_back("Idempotency-Key", "key-" + std::to_string(i));
      json::Value declaration;
      declaration["name"] = "notes-" + std::to_string(i) + ".txt";
      declaration["mimeType"] = "text/plain";
      declaration["sizeBytes"] = static_cast<std::uint64_t>(content.size());
      declaration["sha256"] = digest;
      auto declared =
          on_port("POST", "/v1/sessions/s1/attachments", headers, json::to_text(declaration));
      ASSERT_EQ(declared.status, 200) << declared.raw;
      const std::string attachment = member(declared, "attachmentId");
      auto put =
          on_port("PUT", "/v1/sessions/s1/attachments/" + attachment + "/content", auth, content);
      ASSERT_EQ(put.status, 200) << put.raw;
      // Noted after the upload, not after the declaration: until its content is in, an attachment
      // may still be pending and nothing about its file is promised.
      note("attachment " + attachment + " " + digest);
    }
    tablet.close();
  }

  void run_workload() {
    ASSERT_NO_FATAL_FAILURE(start());
    Device phone = device("phone", text_of(ready_, "token"));
    Device laptop = device("laptop", text_of(ready_, "token"));
    ASSERT_NO_FATAL_FAILURE(agent_command(phone, "phone", "open-1", "workspace.open",
                                          object({{"path", workspace_.string()}})));
    // Computed with the agent's own function from the canonical path, so a symbolic link in the
    // temporary directory's path does not lead to a different id.
    const std::string workspace_id =
        orbivel_agent::coordinator::workspace_id(fs::canonical(workspace_).string());
    ASSERT_NO_FATAL_FAILURE(agent_command(
        phone, "phone", "create-s1", "session.create",
        object({{"session_id", "s1"}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
    // Subscribed before the turn starts, so its events reach the laptop and can be noted.
    ASSERT_TRUE(laptop.subscribe("s1", std::nullopt));
    // Each round sends 4 appends from each device, 8 in all, with ids from phone-a0 to laptop-a3.
    // A failed assertion inside leaves only the lambda, hence the wrapping at the call.
    auto append_from_both = [&](const std::string& round) {
      for (int i = 0; i < 4; ++i) {
        const std::string n = round + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(
            command(phone, "phone", "phone-" + n, "event.append", R"({"note":"phone"})"));
        ASSERT_NO_FATAL_FAILURE(
            command(laptop, "laptop", "laptop-" + n, "event.append", R"({"note":"laptop"})"));
      }
    };
    ASSERT_NO_FATAL_FAILURE(append_from_both("a"));
    ASSERT_NO_FATAL_FAILURE(command(phone, "phone", "turn-1", "turn.start", kTurn));
    const auto turn = laptop.events_until(settles_turn);
    ASSERT_FALSE(turn.empty()) << "the turn did not settle";
    seen(turn);
    ASSERT_NO_FATAL_FAILURE(pair_and_attach());
    ASSERT_NO_FATAL_FAILURE(
        agent_command(phone, "phone", "trash-1", "session.trash", object({{"session_id", "s1"}})));
    ASSERT_NO_FATAL_FAILURE(agent_command(phone, "phone", "restore-1", "session.restore",
                                          object({{"session_id", "s1"}})));
    // Appending again after the restore makes the seq check span the trashing and restoring of the
    // session.
    ASSERT_NO_FATAL_FAILURE(append_from_both("b"));
    phone.close();
    laptop.close();
    // Closing its input tells the managed agent to stop. Waiting for the exit matters as well:
    // only then is the log complete and fit to be read.
    agent_->close_input();
    auto exited = agent_->wait_exit(30s);
    ASSERT_TRUE(exited) << agent_->errors();
    EXPECT_EQ(*exited, 0) << agent_->errors();
  }

  // Must stay the first member: workspace_ is initialised from it, and as members are destroyed in
  // reverse order, the agent goes before the directory it writes in.
  orbivel_agent::testing::TempDir base_;
  fs::path workspace_ = base_.path() / "workspace";
  std::optional<powerloss::Disk> disk_;
  std::unique_ptr<AgentProcess> agent_;
  // Replaced by the second agent's ready line after the restart, so port() and device() then reach
  // that one.
  json::Value ready_;
};

// Returns the rows laid end to end: with 3 columns, row r starts at index 3r. An error discards
// the rows read so far and gives one element holding the message in angle brackets. Callers
// reading several columns skip it as an incomplete row, so the acknowledged rows are then reported
// as missing.
std::vector<std::string> column_texts(orbivel_agent::store::sqlite::Connection& connection,
                                      orbivel_agent::store::sqlite::Sql sql, int columns) {
  std::vector<std::string> out;
  auto statement = connection.prepare(sql);
  if (!statement) return {"<" + statement.error().message + ">"};
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return {"<" + stepped.error().message + ">"};
    if (!*stepped) return out;
    for (int c = 0; c < columns; ++c) {
      auto value = statement->row().text(c);
      out.push_back(value ? *value : std::string("<null>"));
    }
  }
}

// Opens what a cut left with the agent's own code; each broken promise is one line of `lost`.
void check_cut(const fs::path& dir, const Acknowledged& told, std::vector<std::string>& lost) {
  namespace store = orbivel_agent::store;
  const fs::path identity_path = dir / "agent.identity.json";
  if (told.fingerprint) {
    auto fingerprint = orbivel_agent::identity::existing_fingerprint(identity_path);
    // Covers three outcomes: the identity could not be read, none is there, or it is a different
    // one.
    if (!fingerprint || !*fingerprint || **fingerprint != *told.fingerprint) {
      lost.push_back("the identity the devices pinned");
    }
  }
  auto access = orbivel_agent::access::open_beside_identity(identity_path);
  if (!access) {
    lost.push_back("the access table: " + access.error().message);
  } else {
    // Searches the summary as text, which relies on the JSON writer putting no space between key
    // and value.
    const std::string summary = json::to_text((*access)->summary());
    for (const auto& grant : told.grants) {
      if (summary.find("\"id\":\"" + grant + "\"") == std::string::npos) {
        lost.push_back("grant " + grant);
      }
    }
  }

  auto opened = store::schema::open_with_attachment_root((dir / "agent.sqlite").string(),
                                                         dir / "attachments");
  if (!opened) {
    lost.push_back("the store does not open: " + opened.error().message);
    // Without a store none of the later checks can run. A broken identity or access table does not
    // stop here, so one cut can report several losses.
    return;
  }
  // Has to outlive db, which refers to the connection it holds.
  auto locked = opened->lock();
  auto& db = locked.connection();
  const auto integrity = column_texts(db, "PRAGMA integrity_check", 1);
  // SQLite answers with the single row "ok" when it finds nothing wrong; problem rows or an error
  // message both fail the comparison.
  if (integrity != std::vector<std::string>{"ok"}) lost.push_back("integrity_check failed");

  // The comparison runs one way only. A row nobody noted is fine, because the agent may have
  // stored a command before its acknowledgement reached the log.
  std::set<std::pair<std::string, std::string>> agent_commands;
  const auto rows = column_texts(db, "SELECT device_id, request_id FROM agent_commands", 2);
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) agent_commands.emplace(rows[i], rows[i + 1]);
  for (const auto& acked : told.agent_commands) {
    if (!agent_commands.contains(acked)) lost.push_back("agent command " + acked.second);
  }

  std::set<std::tuple<std::string, std::string, std::string>> commands;
  const auto command_rows =
      column_texts(db, "SELECT session_id, device_id, command_id FROM commands", 3);
  // Written as i + 2 < size rather than i < size - 2, which would wrap around for an empty result.
  for (std::size_t i = 0; i + 2 < command_rows.size(); i += 3) {
    commands.emplace(command_rows[i], command_rows[i + 1], command_rows[i + 2]);
  }
  for (const auto& acked : told.commands) {
    if (!commands.contains(acked)) lost.push_back("command " + std::get<2>(acked));
  }

  std::map<std::string, std::vector<std::uint64_t>> seqs;
  std::map<std::pair<std::string, std::uint64_t>, std::string> event_ids;
  std::set<std::pair<std::string, std::string>> appended;
  // The seq is cast because the helper reads text, and events without a command get an empty
  // string. The gap check below depends on the ordering by seq.
  const auto events = column_texts(
      db,
      "SELECT session_id, CAST(seq AS TEXT), event_id, COALESCE(command_id, '') FROM events"
      " ORDER BY session_id, seq",
      4);
  for (std::size_t i = 0; i + 3 < events.size(); i += 4) {
    const std::uint64_t seq = std::stoull(events[i + 1]);
    seqs[events[i]].push_back(seq);
    event_ids[{events[i], seq}] = events[i + 2];
    appended.emplace(events[i], events[i + 3]);
  }
  for (const auto& acked : told.appended) {
    if (!appended.contains(acked)) lost.push_back("appended event of " + acked.second);
  }
  for (const auto& [key, id] : told.events) {
    const auto found = event_ids.find(key);
    // The seq being present is not enough: it must still hold the event the device was shown.
    if (found == event_ids.end() || found->second != id) {
      lost.push_back("event " + key.first + "/" + std::to_string(key.second));
    }
  }
  for (const auto& [session, list] : seqs) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Seqs start at 1 and rise by one, so index i must hold i + 1. With 1, 2, 4, index 2 holds 4
      // instead of 3; a repeated seq fails likewise. Only the first break in a session is
      // reported.
      if (list[i] != i + 1) {
        lost.push_back("a seq gap in " + session);
        break;
      }
    }
  }

  const auto attachments = column_texts(db, "SELECT id, status, sha256 FROM attachments", 3);
  std::set<std::string> published;
  for (std::size_t i = 0; i + 2 < attachments.size(); i += 3) {
    const std::string& id = attachments[i];
    // A pending row says nothing yet about a file. Every other row must have one that matches,
    // whether or not a device was told of it.
    if (attachments[i + 1] == "pending") continue;
    published.insert(id);
    auto path = store::attachments::attachment_path(*opened, id);
    if (!path || support::encoding::sha256_hex(read_file(*path)) != attachments[i + 2]) {
      lost.push_back("the file of attachment " + id);
    }
  }
  for (const auto& [id, digest] : told.attachments) {
    // Finds an acknowledged attachment whose row is gone or has fallen back to pending, both of
    // which the loop above passes over.
    if (!published.contains(id)) lost.push_back("published attachment " + id);
  }
}

// Never returns more than there are syncs, which the spacing of the cuts relies on. Text that is
// neither "all" nor a number makes std::stoul throw.
std::size_t wanted_cut_points(std::size_t available) {
  const char* setting = std::getenv("ORBIVEL_POWERLOSS_CUT_POINTS");
  if (setting == nullptr) return std::min(available, kCutPointsInCi);
  if (std::string_view(setting) == "all") return available;
  return std::min<std::size_t>(available, std::stoul(setting));
}

// Runs the workload once, then replays its log in a single forward pass, stopping at the chosen
// syncs to rebuild and check the disk, and finally starts the real agent on the end state.
TEST_F(PowerLoss, EveryCutPointKeepsWhatWasAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(run_workload());
  const auto records = powerloss::read_log(log());
  // Holds positions in the log, in ascending order, not the records themselves.
  std::vector<std::size_t> syncs;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].op == powerloss::Op::sync || records[i].op == powerloss::Op::sync_dir) {
      syncs.push_back(i);
    }
  }
  ASSERT_GT(syncs.size(), 100u) << "the shim saw too few syncs to be tracing the agent";

  // Spread evenly, the last sync always among them.
  const std::size_t wanted = wanted_cut_points(syncs.size());
  std::vector<std::size_t> cuts;
  // With 200 syncs and 40 wanted, k = 1 picks index 4, k = 2 index 9 and k = 40 index 199. As
  // wanted is at most the number of syncs, the quotient is at least 1, so the index never drops
  // below zero and no sync is picked twice.
  for (std::size_t k = 1; k <= wanted; ++k) cuts.push_back(syncs[k * syncs.size() / wanted - 1]);

  Acknowledged told;
  std::size_t next = 0;
  std::size_t checked = 0;
  std::size_t failed = 0;
  std::size_t events_checked = 0;
  for (const std::size_t cut : cuts) {
    // Carries on from the previous cut, so each record is applied once. The sync at the cut itself
    // is included, while notes after it are not yet taken and so not demanded.
    for (; next <= cut; ++next) {
      disk_->apply(records[next]);
      if (records[next].op == powerloss::Op::note) told.take(records[next].data);
    }
    for (auto kind : {powerloss::Disk::Cut::clean, powerloss::Disk::Cut::torn}) {
      const fs::path dir = base_.path() / "cut";
      disk_->materialize(dir, kind);
      std::vector<std::string> lost;
      check_cut(dir, told, lost);
      // Both kinds and all cuts share this path, and opening the store may have changed files in
      // it, so nothing may remain for the next one.
      fs::remove_all(dir);
      ++checked;
      // Adds up over disks: an event acknowledged early is counted again for each disk checked
      // after it.
      events_checked += told.appended.size() + told.events.size();
      if (!lost.empty()) {
        ++failed;
        std::string all;
        for (const auto& what : lost) all += "\n  " + what;
        // Not fatal, so the remaining cuts are still checked and one run shows them all.
        ADD_FAILURE() << "a cut after record " << cut << " of " << records.size() << " ("
                      << (kind == powerloss::Disk::Cut::clean ? "clean" : "torn")
                      << ") lost:" << all;
      }
    }
  }
  std::cout << "power cuts: " << cuts.size() << " of " << syncs.size() << " sync points, "
            << checked << " disks checked, " << told.count << " acknowledgements noted, "
            << events_checked << " acknowledged events checked in all, " << failed
            << " disks lost something\n";

  // The real program starts on what the last cut left, with the identity the devices pinned
  // and the whole log of the session.
  for (; next < records.size(); ++next) disk_->apply(records[next]);
  // Repeats the layout of data_dir() under a new base, so the agent finds its data through
  // XDG_DATA_HOME alone.
  const fs::path restarted = base_.path() / "restarted";
  disk_->materialize(restarted / "orbivel" / "production", powerloss::Disk::Cut::clean);
  // Started without the shim's variables, so this run is not traced and adds nothing to the log.
  AgentProcess again(
      {"serve", "--managed", "--addr", "127.0.0.1:0"},
      {"XDG_DATA_HOME=" + restarted.string(), "HOME=/nonexistent", "PATH=/usr/bin:/bin"});
  auto line = again.read_line(60s);
  ASSERT_TRUE(line) << "no ready line; stderr: " << again.errors();
  auto ready = json::parse(*line);
  ASSERT_TRUE(ready) << *line;
  EXPECT_EQ(text_of(*ready, "fingerprint"), text_of(ready_, "fingerprint"));
  // Only after the comparison above, which needs the first run's fingerprint. From here device()
  // connects to the new agent's port.
  ready_ = *ready;
  {
    Device phone = device("phone", text_of(ready_, "token"));
    // Everything after the first event: a catch-up of events rather than a history page.
    ASSERT_TRUE(phone.subscribe("s1", 1));
    // laptop-b3 is the last append of the workload, since the laptop goes second in each step of
    // round b.
    const auto events =
        phone.events_until([](const rpc::Event& event) { return event.command_id == "laptop-b3"; });
    ASSERT_FALSE(events.empty()) << "the last acknowledged append did not come back";
    // Seq 1 was skipped by the subscription, so events[0] must be seq 2, events[1] seq 3 and so on
    // without a hole.
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i + 2);
    phone.close();
  }
  again.close_input();
  // An agent that does not exit in time gives an empty optional, which fails this comparison just
  // as a non-zero code does.
  EXPECT_EQ(again.wait_exit(30s), std::optional<int>(0)) << again.errors();
}

}  // namespace
}  // namespace orbivel_e2e
