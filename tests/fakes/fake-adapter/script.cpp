/*
 * Chooses the scripted reply for each call and fills request data into JSON values. next_answer
 * gets its answer from scripted_answer, which counts calls per method in the shared calls map, and
 * filters it through without_models when the script asks for that. substitute is a separate pass:
 * next_answer does not run it, so "$id" and "$params." strings are still in the answer it returns.
 */
#include "script.hpp"

namespace fake_adapter {
namespace json = support::json;

namespace {

json::Value default_initialize() {
  json::Object result;
  result["protocol"] = json::Object{{"min", 2}, {"max", 2}};
  result["grammar"] = 1;
  result["adapter"] = json::Object{{"id", "fake"},
                                   {"displayName", "Fake adapter"},
                                   {"version", "1.0.0"},
                                   {"harnessKind", "fake"}};
  result["capabilities"] = json::Array{};
  // Wrapped in "result" so that it has the same shape as an answer written in the script.
  return json::Object{{"result", json::Value(std::move(result))}};
}

// The answer as an adapter without a model list gives it: no "models.list" capability, and
// sessions without models or a current model, whatever the script says.
json::Value without_models(std::string_view method, json::Value answer) {
  json::Object* reply = answer.if_object();
  // Answers without a result, such as errors or silent ones, pass unchanged. Testing contains
  // first also keeps the [] below from adding an empty "result".
  if (!reply || !reply->contains("result")) return answer;
  json::Object* fields = (*reply)["result"].if_object();
  if (!fields) return answer;
  if (method == "initialize") {
    if (auto listed = fields->find("capabilities");
        listed != fields->end() && listed->second.if_array()) {
      json::Array kept;
      for (const auto& name : *listed->second.if_array()) {
        if (!name.if_string() || *name.if_string() != "models.list") kept.push_back(name);
      }
      listed->second = std::move(kept);
    }
  } else if (method == "create_session" || method == "resume_session" || method == "list_models") {
    if (fields->contains("models")) (*fields)["models"] = json::Array{};
    fields->erase("currentModelId");
    fields->erase("currentReasoningOptionId");
  }
  return answer;
}

}  // namespace

json::Value Script::next_answer(std::string_view method) {
  json::Value answer = scripted_answer(method);
  // Only a boolean true switches the filter on; a missing or non-boolean "no_models" leaves the
  // answer as scripted.
  if (const json::Value* none = value.find("no_models");
      none && none->if_bool() && *none->if_bool()) {
    return without_models(method, std::move(answer));
  }
  return answer;
}

json::Value Script::scripted_answer(std::string_view method) {
  const int call = calls[std::string(method)]++;
  const json::Value* methods = value.find("methods");
  const json::Value* scripted = methods ? methods->find(method) : nullptr;
  if (scripted && scripted->is_array()) {
    const auto& list = *scripted->if_array();
    // With two answers, calls 0, 1, 2 use entries 0, 1, 1. An empty list falls through to the
    // defaults below, as if the method were unscripted.
    if (!list.empty()) return list[std::min<std::size_t>(call, list.size() - 1)];
  } else if (scripted) {
    return *scripted;
  }
  // Tested before "default", so a script that sets only a default still completes the handshake.
  if (method == "initialize") return default_initialize();
  if (const json::Value* fallback = value.find("default")) return *fallback;
  return json::Object{{"result", nullptr}};
}

json::Value substitute(const json::Value& v, const json::Value& request) {
  if (const std::string* text = v.if_string()) {
    // Only a string that is exactly "$id" matches, and the id is copied as a JSON value, so a
    // numeric id stays a number.
    if (*text == "$id") {
      const json::Value* id = request.find("id");
      return id ? *id : json::Value();
    }
    constexpr std::string_view prefix = "$params.";
    if (text->starts_with(prefix)) {
      const json::Value* params = request.find("params");
      const json::Value* member = params ? params->find(text->substr(prefix.size())) : nullptr;
      return member ? *member : json::Value();
    }
    return v;
  }
  if (const json::Array* array = v.if_array()) {
    json::Array out;
    for (const auto& element : *array) out.push_back(substitute(element, request));
    return out;
  }
  if (const json::Object* object = v.if_object()) {
    json::Object out;
    // Keys are copied as they are; only member values are substituted.
    for (const auto& [key, member] : *object) out.emplace(key, substitute(member, request));
    return out;
  }
  return v;
}

}  // namespace fake_adapter
