// desktop-pairing-stand-in: everything outside the desktop that a browser test of pairing needs,
// on 127.0.0.1: the hosted control plane of the desktop's account (TLS, its own certificate
// authority), the control plane this computer's agent is linked to, and the phone.
//
//   desktop-pairing-stand-in <folder> [--unlinked]
//
// Runs the agent once in <folder>/data so that it makes its identity, links it to a fresh
// account as an approved enrollment leaves it, and writes into <folder>:
//   authority.pem   the certificate authority the desktop's control plane is trusted through
//   saved-account   the desktop's credential-store entry of a finished sign-in to that account
//   orbivel         the agent program, linked to the agent's control plane, for the supervisor
// then prints "ready <desktop control plane address>". Each line of its input is then one step
// of the phone (or of the system browser), answered with one line:
//   claim <invitation link> <device name>  ->  "claimed <code>" | "failed <why>"
//   hello                                  ->  "welcomed" | "failed <why>"
//   answer <text>                          ->  "answered <the question's prompt>" | "failed <why>"
//   open <address>                         ->  "followed <status line>" | "followed none"
// The phone knows only the link: the agent's address and fingerprint come from it. The phone's
// socket stays open until the input ends. "answer" waits for a question pending in one of the
// agent's sessions, as the phone's list of sessions shows it, reads it from that session's
// history, answers it and waits until the session shows it settled with that answer.
// "open" plays the browser for an address the desktop asked the system to open: the desktop's
// control plane signs in to the account the agent belongs to.
//
// With --unlinked the agent is left as a first start leaves it, below the desktop's own control
// plane (its plain door), so the desktop links it by itself: the agent enrolls, the desktop
// approves as the signed-in account, and the control plane links the enrollment to it. Then:
//   account <account id> <email>  ->  "account"   (the next sign-in is to that account)
//   ended                         ->  "ended <close code|none> <Unix ms>" once the phone's
//                                     socket has ended
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "account/saved_account.hpp"
#include "agent_process.hpp"
#include "browser.hpp"
#include "device_kit/credentials.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "fixtures.hpp"
#include "lan/testing/https_client.hpp"
#include "pairing/pairing.hpp"
#include "relay_link.hpp"
#include "support/encoding/base64.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using namespace std::chrono_literals;

constexpr const char* kEpoch = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

std::string member(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value && value->if_string() ? *value->if_string() : std::string();
}

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::optional<json::Value> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The port of "127.0.0.1:<port>".
std::uint16_t port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
}

std::vector<std::string> agent_environment(const fs::path& folder) {
  return {"XDG_DATA_HOME=" + (folder / "data").string(), "HOME=" + folder.string(),
          "PATH=/usr/bin:/bin"};
}

// The agent's first run makes its identity; the link is then saved beside it. The computer's
// id and fingerprint, or the failure.
std::variant<orbivel_e2e::LinkedComputer, std::string> first_run(const fs::path& folder,
                                                                 const std::string& plane) {
  orbivel_e2e::AgentProcess agent({"--control-plane", plane, "serve", "--managed"},
                                  agent_environment(folder));
  if (!agent.started()) return std::string("the agent did not start");
  auto line = agent.read_line(60s);
  if (!line) return "the agent was not ready: " + agent.errors();
  auto ready = json::parse(*line);
  agent.close_input();
  if (agent.wait_exit(20s) != std::optional<int>(0)) return "the agent did not end: " + agent.errors();
  if (!ready) return "the agent's ready line is not JSON: " + *line;
  auto access = read_json(folder / "data" / "orbivel" / "production" / "agent.access.json");
  if (!access) return std::string("the agent wrote no access record");
  return orbivel_e2e::LinkedComputer{member(*access, "computer_id"), member(*ready, "fingerprint"),
                                     kEpoch, plane, {}};
}

// The phone: what it learnt from the link, and what it made of it.
struct Phone {
  std::string address;
  std::string fingerprint;
  device_kit::GrantCredential credential = device_kit::make_v2_credential();
  std::optional<device_kit::DeviceSocket> socket;
};

std::string claim(Phone& phone, const std::string& link, const std::string& name) {
  const std::string_view prefix = orbivel_desktop::pairing::kLinkPrefix;
  if (!link.starts_with(prefix)) return "failed not an invitation link";
  auto bytes = support::encoding::base64url_decode(std::string_view(link).substr(prefix.size()));
  if (!bytes) return "failed the link is not base64url";
  auto invitation = json::parse(std::string(bytes->begin(), bytes->end()));
  if (!invitation) return "failed the link holds no JSON";
  const json::Value* addresses = invitation->find("addresses");
  if (!addresses || !addresses->if_array() || addresses->if_array()->empty() ||
      !addresses->if_array()->front().if_string()) {
    return "failed the link names no address";
  }
  phone.address = *addresses->if_array()->front().if_string();
  phone.fingerprint = member(*invitation, "fingerprint");
  json::Value body = json::Object{{"claim_token", std::string(64, 'c')},
                                  {"credential_hash", phone.credential.credential_hash},
                                  {"device_name", name},
                                  {"grant_id", phone.credential.grant_id},
                                  {"invitation_id", member(*invitation, "invitation_id")}};
  std::string text;
  json::write(body, text);
  auto answer = orbivel_agent::lan::testing::https_exchange(
      {.port = port_of(phone.address), .fingerprint = phone.fingerprint},
      orbivel_agent::lan::testing::http_request(
          "POST", "/v2/pairing/claim",
          {{"Authorization", "Bearer " + member(*invitation, "secret")},
           {"Content-Type", "application/json"}},
          text));
  if (answer.status != 200) return "failed claim answered " + std::to_string(answer.status);
  auto reply = json::parse(answer.body);
  if (!reply) return "failed claim answer is not JSON";
  return "claimed " + member(*reply, "code");
}

std::string hello(Phone& phone) {
  if (phone.address.empty()) return "failed nothing claimed";
  auto connected = device_kit::DeviceSocket::connect(
      {.port = port_of(phone.address), .fingerprint = phone.fingerprint});
  if (auto* error = std::get_if<std::string>(&connected)) return "failed " + *error;
  phone.socket.emplace(std::move(std::get<device_kit::DeviceSocket>(connected)));
  if (!phone.socket->send(device_kit::hello(phone.credential.device_id, phone.credential.credential)))
    return "failed the hello was not sent";
  auto welcome = phone.socket->receive_envelope();
  if (!welcome || !welcome->body) return "failed no answer to the hello";
  if (!std::holds_alternative<rpc::Welcome>(*welcome->body)) return "failed not welcomed";
  return "welcomed";
}

// The first question pending in `summary`'s session: its id, or empty.
std::string pending_question(const rpc::SessionSummary& summary) {
  const auto& pending = summary.pending_interaction;
  return pending && pending->kind == "question" ? pending->interaction_id : std::string();
}

// The item record with id `id` among a history page's items and control items.
const json::Value* page_item(const json::Value& page, const std::string& id) {
  for (const char* list : {"control_items", "items"}) {
    const json::Value* entries = page.find(list);
    if (!entries || !entries->if_array()) continue;
    for (const json::Value& entry : *entries->if_array()) {
      const json::Value* item = entry.find("item");
      if (item && member(*item, "id") == id) return item;
    }
  }
  return nullptr;
}

// The answers of the settled question `id` that `event` stores; nothing for any other event.
std::optional<std::vector<std::string>> settled_answers(const rpc::Event& event,
                                                        const std::string& id) {
  if (event.kind != "harness.item") return std::nullopt;
  auto item = json::parse(event.payload);
  if (!item || member(*item, "id") != id || member(*item, "status") != "completed") {
    return std::nullopt;
  }
  std::vector<std::string> answers;
  const json::Value* body = item->find("body");
  const json::Value* list = body ? body->find("answers") : nullptr;
  if (list && list->if_array()) {
    for (const json::Value& answer : *list->if_array()) {
      if (answer.if_string()) answers.push_back(*answer.if_string());
    }
  }
  return answers;
}

std::string answer(Phone& phone, const std::string& text) {
  if (!phone.socket) return "failed not welcomed";
  device_kit::DeviceSocket& socket = *phone.socket;
  // The session whose question waits, from the list of sessions.
  if (!socket.send(device_kit::subscribe_sessions("sessions"))) return "failed no list subscription";
  std::string session;
  std::string question;
  while (question.empty()) {
    auto received = socket.receive_envelope();
    if (!received || !received->body) return "failed no session with a question";
    const auto take = [&](const rpc::SessionSummary& summary) {
      if (question.empty() && !(question = pending_question(summary)).empty())
        session = summary.session_id;
    };
    if (auto* subscribed = std::get_if<rpc::Subscribed>(&*received->body)) {
      if (subscribed->content) {
        if (auto* list = std::get_if<rpc::SessionList>(&*subscribed->content)) {
          for (const auto& summary : list->sessions) take(summary);
        }
      }
    } else if (auto* changed = std::get_if<rpc::SessionSummaryChanged>(&*received->body)) {
      if (changed->summary) take(*changed->summary);
    }
  }
  // The question itself, from the session's newest history page.
  if (!socket.send(device_kit::subscribe_session("session", session))) {
    return "failed no session subscription";
  }
  std::string prompt;
  for (;;) {
    auto received = socket.receive_envelope();
    if (!received || !received->body) return "failed no answer to the session subscription";
    auto* subscribed = std::get_if<rpc::Subscribed>(&*received->body);
    if (!subscribed || subscribed->subscription_id != "session") continue;
    if (subscribed->role != std::optional<std::string>("controller"))
      return "failed the phone does not control the session";
    const auto* resume = subscribed->content
                             ? std::get_if<rpc::SessionResume>(&*subscribed->content)
                             : nullptr;
    const auto* history = resume && resume->body
                              ? std::get_if<rpc::HistorySnapshot>(&*resume->body)
                              : nullptr;
    if (!history) return "failed the session sent no history page";
    auto page = json::parse(history->page);
    const json::Value* item = page ? page_item(*page, question) : nullptr;
    if (!item || member(*item, "kind") != "question" || member(*item, "status") != "pending")
      return "failed the history holds no pending question " + question;
    const json::Value* body = item->find("body");
    prompt = body ? member(*body, "prompt") : std::string();
    break;
  }
  // The answer, acknowledged, and the question settled with it.
  json::Value payload =
      json::Object{{"answers", json::Array{json::Value(text)}}, {"itemId", question}};
  std::string bytes;
  json::write(payload, bytes);
  const std::string id = "phone-answer-" + question;
  if (!socket.send(device_kit::command(id, session, "question.answer", bytes)))
    return "failed the answer was not sent";
  bool acknowledged = false;
  std::optional<std::vector<std::string>> settled;
  while (!acknowledged || !settled) {
    auto received = socket.receive_envelope();
    if (!received || !received->body) return "failed the answer was not settled";
    if (auto* ack = std::get_if<rpc::CommandAck>(&*received->body); ack && ack->command_id == id) {
      if (ack->status != rpc::ReplyStatus::Accepted) {
        return "failed the answer was refused: " + (ack->error ? ack->error->message : "");
      }
      acknowledged = true;
    } else if (auto* event = std::get_if<rpc::Event>(&*received->body)) {
      if (!settled) settled = settled_answers(*event, question);
    }
  }
  if (*settled != std::vector<std::string>{text}) return "failed the question settled otherwise";
  return "answered " + prompt;
}

// How the phone's socket ended, and when (Unix ms, to set beside the window's clock).
std::string ended(Phone& phone) {
  if (!phone.socket) return "failed not welcomed";
  const device_kit::Ended end = phone.socket->receive_end();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  phone.socket.reset();
  if (end.timed_out) return "failed the socket did not end";
  return "ended " + (end.close_code ? std::to_string(*end.close_code) : std::string("none")) + " " +
         std::to_string(now);
}

// The first account of an unlinked start.
constexpr const char* kFirstAccount = "3e5f7a9b-1c2d-4e6f-8a0b-2c4d6e8f0a1b";

}  // namespace

int main(int argc, char** argv) {
  const bool unlinked = argc == 3 && std::string_view(argv[2]) == "--unlinked";
  if (argc != 2 && !unlinked) {
    std::fprintf(stderr, "usage: desktop-pairing-stand-in <folder> [--unlinked]\n");
    return 2;
  }
  const fs::path folder = fs::absolute(argv[1]);
  const fs::path data = folder / "data" / "orbivel" / "production";
  std::error_code made;
  fs::create_directories(data, made);
  ::chmod(data.c_str(), 0700);
  // Loopback only: the agent's listener never faces the machine's network.
  if (!write_file(data / "agent.network.json",
                  "{\"version\":1,\"listen_address\":\"127.0.0.1:0\"}")) {
    std::fprintf(stderr, "desktop-pairing-stand-in: cannot write into %s\n", folder.c_str());
    return 1;
  }

  orbivel_fakes::FakeControlPlane agent_plane;
  orbivel_desktop::account::testing::TlsControlPlane desktop_plane;
  const std::string agent_url =
      unlinked ? desktop_plane.plane.agent_base_url() : agent_plane.base_url();

  auto computer = first_run(folder, agent_url);
  if (auto* error = std::get_if<std::string>(&computer)) {
    std::fprintf(stderr, "desktop-pairing-stand-in: %s\n", error->c_str());
    return 1;
  }
  if (!unlinked) {
    orbivel_e2e::link_computer(data, std::get<orbivel_e2e::LinkedComputer>(computer), agent_plane);
    if (!fs::exists(data / "agent.account.json")) {
      std::fprintf(stderr, "desktop-pairing-stand-in: the link was not saved\n");
      return 1;
    }
  }

  // The desktop signed in to the account the agent belongs to (or will).
  const std::string account = unlinked ? std::string(kFirstAccount) : agent_plane.account_id();
  desktop_plane.plane.set_desktop_account(account, "owner@example.test");
  orbivel_desktop::account::SavedAccount saved = desktop_plane.signed_in();
  saved.account = {account, "owner@example.test"};
  auto entry = orbivel_desktop::account::encode_saved_account(saved);
  const fs::path program = folder / "orbivel";
  if (!entry || !write_file(folder / "saved-account", *entry) ||
      !write_file(folder / "authority.pem", desktop_plane.authority.authority_pem) ||
      !write_file(program, "#!/bin/sh\nexec '" + std::string(ORBIVEL_EXECUTABLE) +
                               "' --control-plane '" + agent_url + "' \"$@\"\n") ||
      ::chmod(program.c_str(), 0755) != 0) {
    std::fprintf(stderr, "desktop-pairing-stand-in: cannot write into %s\n", folder.c_str());
    return 1;
  }
  std::cout << "ready " << desktop_plane.plane.base_url() << std::endl;

  orbivel_desktop::account::testing::Browser browser(desktop_plane.plane);
  const orbivel_desktop::account::Opener open = browser.opener();
  Phone phone;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("claim ")) {
      const std::string rest = line.substr(6);
      const auto space = rest.find(' ');
      std::cout << (space == std::string::npos
                        ? std::string("failed claim needs a link and a name")
                        : claim(phone, rest.substr(0, space), rest.substr(space + 1)))
                << std::endl;
    } else if (line == "hello") {
      std::cout << hello(phone) << std::endl;
    } else if (line == "ended") {
      std::cout << ended(phone) << std::endl;
    } else if (line.starts_with("account ")) {
      const std::string rest = line.substr(8);
      const auto space = rest.find(' ');
      if (space == std::string::npos) {
        std::cout << "failed account needs an id and an email" << std::endl;
      } else {
        desktop_plane.plane.set_desktop_account(rest.substr(0, space), rest.substr(space + 1));
        std::cout << "account" << std::endl;
      }
    } else if (line.starts_with("answer ")) {
      std::cout << answer(phone, line.substr(7)) << std::endl;
    } else if (line.starts_with("open ")) {
      std::string status = "none";
      if (open(line.substr(5))) {
        const auto replies = browser.replies();
        if (!replies.empty()) status = replies.back().substr(0, replies.back().find("\r\n"));
      }
      std::cout << "followed " << status << std::endl;
    } else {
      std::cout << "failed unknown step" << std::endl;
    }
  }
  return 0;
}
