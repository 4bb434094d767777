// The desktop's side of the access exchange: the working record built from the saved request,
// and the effects of the client library's step machine carried out against the control plane
// and the vault.
#include "access/access.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::computers::access {
namespace {

namespace ax = libclient::access_exchange;
using support::unexpected;

// Matches the machine's method text against the spelling method_text gives each listed method, so
// the match is exact, case included. Any other text gives nothing, which perform reports as a
// failed reply without sending a request.
std::optional<account::hosted::Method> method_of(std::string_view text) {
  using M = account::hosted::Method;
  for (M m : {M::get, M::head, M::post, M::put, M::patch, M::delete_}) {
    if (account::hosted::method_text(m) == text) return m;
  }
  return std::nullopt;
}

// The copy of the request that a save writes: flags and profile from the record, and the view
// rewritten once the record holds a verified reply.
Pending saved_copy(Pending copy, const ax::AccessExchangeRecord& record) {
  // The rest of the copy comes from the request as exchange received it, not from an earlier save.
  // Whatever changes during an exchange must therefore travel in the record, or the next save
  // drops it.
  copy.cancel_requested = record.cancel_requested;
  copy.missing = record.missing;
  copy.profile_id = record.profile_id;
  if (record.has_response) {
    // The rewritten view is flat: expires_at sits beside binding_digest, with no "bindings" object
    // around it. exchange_record has to go on reading this shape as well as the nested one.
    copy.view = json::Object{
        {"binding_digest",
         record.binding_digest ? json::Value(*record.binding_digest) : json::Value(nullptr)},
        {"expires_at", record.expires_at ? json::Value(*record.expires_at) : json::Value(nullptr)}};
  }
  return copy;
}

// Carries out one effect and answers with the reply the machine expects for it. Failures come back
// as ax::Failed values instead of ending the exchange here, so the machine decides what follows.
// Saving, HTTP and importing are tested for in turn; whatever effect is left is handled as the
// removal of the saved request.
boost::asio::awaitable<ax::AccessExchangeReply> perform(account::AccountState& state,
                                                        const std::string& account_id,
                                                        const Pending& request,
                                                        const ax::AccessExchangeEffect& effect) {
  auto failed = [](std::string message) { return ax::AccessExchangeReply(ax::Failed{message}); };
  if (const auto* save = std::get_if<ax::SaveEffect>(&effect)) {
    Pending copy = saved_copy(request, save->record);
    auto request_id = string(copy.body, "request_id");
    if (!request_id) co_return failed(request_id.error().message);
    // The work owns its copy of the request and the key, so it doesn't depend on this coroutine's
    // references while the vault runs it.
    auto work = [store = state.environment().store, copy,
                 key = request_key(*request_id)]() -> Result<bool> {
      auto v = Vault::current(*store);
      if (!v) return unexpected(std::move(v).error());
      if (auto written = v->write(key, copy); !written) return unexpected(written.error());
      return true;
    };
    auto done = co_await vault<bool>(state, account_id, std::move(work));
    if (!done) co_return failed(done.error().message);
    co_return ax::Saved{};
  }
  if (const auto* http = std::get_if<ax::HttpEffect>(&effect)) {
    auto method = method_of(http->method);
    if (!method) co_return failed(std::string(kInvalidMethod));
    std::optional<json::Value> body;
    if (http->body_json) {
      auto parsed = json::parse(*http->body_json);
      if (!parsed) co_return failed(std::string(kInvalidHttpBody));
      body = std::move(*parsed);
    }
    auto reply = co_await state.hosted_request(account_id, *method, http->path, std::move(body),
                                               http->idempotency_key);
    // A successful hosted_request yields only the JSON, so 200 stands for every success. A
    // rejection is still an answer from the server: its status goes to the machine with an empty
    // object as the body, for example {404, "{}"}. Other errors carry no answer and become a
    // failed reply.
    if (reply) co_return ax::HttpFinished{200, json::to_text(*reply)};
    if (reply.error().kind == account::hosted::ErrorKind::Rejected) {
      co_return ax::HttpFinished{reply.error().status, "{}"};
    }
    co_return failed(std::string(reply.error().sentence()));
  }
  if (std::holds_alternative<ax::ImportEffect>(effect)) {
    auto imported = co_await import_profile(state, account_id, request);
    if (!imported) co_return failed(imported.error().message);
    co_return ax::Imported{std::move(*imported)};
  }
  auto request_id = string(request.body, "request_id");
  if (!request_id) co_return failed(request_id.error().message);
  auto work = [store = state.environment().store, id = *request_id]() -> Result<bool> {
    auto v = Vault::current(*store);
    if (!v) return unexpected(std::move(v).error());
    auto index = v->read<std::vector<std::string>>(kAccessIndexKey);
    if (!index) return unexpected(std::move(index).error());
    std::vector<std::string> kept;
    // A missing index counts as empty. Every occurrence of the id is dropped and the order of the
    // others stays: [a, b, c] without b is written back as [a, c].
    for (const std::string& other : index->value_or(std::vector<std::string>{})) {
      if (other != id) kept.push_back(other);
    }
    // The index is written before the request is removed. If the second step fails, a request
    // remains that the index doesn't list; the reverse order could leave the index naming a
    // request that is gone.
    if (auto written = v->write(kAccessIndexKey, kept); !written)
      return unexpected(written.error());
    if (auto removed = v->remove(request_key(id)); !removed) return unexpected(removed.error());
    return true;
  };
  auto done = co_await vault<bool>(state, account_id, std::move(work));
  if (!done) co_return failed(done.error().message);
  co_return ax::Removed{};
}

}  // namespace

// Rebuilds the machine's starting record from what was saved, so an exchange can resume after a
// restart. A null view means no reply has been accepted yet, and the digest, the expiry and
// has_response then keep their defaults.
Result<ax::AccessExchangeRecord> exchange_record(const Pending& request,
                                                 std::string_view account_id,
                                                 std::string_view environment) {
  ax::AccessExchangeRecord record;
  auto computer_id = string(request.computer, "computer_id");
  auto fingerprint = string(request.computer, "fingerprint");
  if (!computer_id || !fingerprint) return fail("access.invalid_response", kInvalidResponse);
  record.identity = {std::string(environment), std::string(account_id), *computer_id, *fingerprint};
  auto body = ax::decode_body(request.body);
  if (!body) return fail("access.invalid_saved_request", kInvalidBody);
  record.body = std::move(*body);
  if (!request.view.is_null()) {
    auto digest = string(request.view, "binding_digest");
    if (!digest) return unexpected(std::move(digest).error());
    record.binding_digest = *digest;
    const json::Value* bindings = request.view.find("bindings");
    // The expiry is looked up inside "bindings" when the view has that object, and otherwise at
    // the top level, where saved_copy puts it. The digest is at the top level in both shapes.
    const json::Value* expiry = (bindings ? *bindings : request.view).find("expires_at");
    if (expiry && expiry->if_i64()) {
      record.expires_at = *expiry->if_i64();
    } else if (expiry && expiry->if_u64() &&
               *expiry->if_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      record.expires_at = static_cast<std::int64_t>(*expiry->if_u64());
    } else {
      return fail("access.invalid_saved_request", kInvalidExpiry);
    }
    // Set only after both the digest and the expiry were read, so a record never claims a reply
    // with half of its data.
    record.has_response = true;
  }
  record.profile_id = request.profile_id;
  record.cancel_requested = request.cancel_requested;
  record.missing = request.missing;
  return record;
}

boost::asio::awaitable<Result<ax::AccessExchangeResult>> exchange(account::AccountState& state,
                                                                  std::string account_id,
                                                                  Pending request,
                                                                  ax::AccessExchangeAction action) {
  auto record = exchange_record(request, account_id, state.environment().hosted.base_url);
  if (!record) co_return unexpected(std::move(record).error());
  ax::AccessExchange machine(std::move(*record), action);
  auto step = machine.run();
  // The effect points into step, so step may be replaced only once perform has finished with it.
  // Effects run strictly one after another, each reply choosing the next, and the loop ends when
  // the machine yields a result.
  while (const auto* effect = std::get_if<ax::AccessExchangeEffect>(&step)) {
    auto reply = co_await perform(state, account_id, request, *effect);
    step = machine.reply(std::move(reply));
  }
  auto result = std::get<ax::AccessExchangeResult>(std::move(step));
  if (result.error) co_return support::fail("access.exchange_failed", *result.error);
  co_return result;
}

}  // namespace orbivel_desktop::computers::access
