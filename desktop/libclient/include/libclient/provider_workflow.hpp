// The Coding agents section: the active computer's adapter catalog, and install, update,
// reinstall, unload-sessions and remove as identified agent commands whose outcome is taken only
// from a later catalog. An event goes in, effects come out; the page's controller runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::size_t kProviderCatalogTextLimit = 2'097'152;
inline constexpr std::size_t kProviderEntryLimit = 512;

struct ProviderEntry {
  std::string id;
  std::string display_name;
  std::string description;
  std::string version;
  std::optional<std::string> installed_version;
  bool available = false;
  bool ready = false;
  std::optional<std::string> installation_state;
  std::optional<std::string> request_id;
  std::optional<std::string> phase;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
  std::uint64_t loaded = 0;
  std::uint64_t active = 0;
};

struct ProviderCatalog {
  std::optional<std::string> minimum_version;  // present when the agent needs an update
  std::vector<ProviderEntry> entries;
  bool refreshing = false;
  std::optional<std::string> refresh_error;
};

// The catalog reply, or nothing when it is not a valid document within its bounds.
std::optional<ProviderCatalog> read_provider_catalog(std::string_view text);
// The digest that names an entry as displayed.
std::string provider_entry_revision(const ProviderEntry& entry);

// The "adapter.limits" reply as the limits panel shows it; an error for a malformed reply.
Outcome provider_limits(std::string_view text);

struct ProviderSource {
  std::string scope;
  bool connected = false;
  bool supported = false;
  bool writable = false;
  bool visible = false;
  bool foreground = false;

  friend bool operator==(const ProviderSource&, const ProviderSource&) = default;
};

class ProviderWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;

 private:
  struct Slot {
    bool armed = false;
    std::uint32_t token = 0;
  };
  struct Pending {
    Json request;
    std::uint32_t token = 0;
    std::string action;
    std::string id;
    std::string message;
    bool busy = true;
    bool accepted = false;
  };
  struct Confirmation {
    Json key;
    std::string title;
  };

  std::uint32_t next_token();
  bool live() const;
  bool free() const { return live() && !pending_; }
  bool idle(const ProviderEntry& entry) const;
  bool can_refresh() const;
  Json key_of(const ProviderEntry& entry) const;
  const ProviderEntry* entry_for(const Json& key) const;
  Json row_actions(const ProviderEntry& entry) const;
  bool action_enabled(const ProviderEntry& entry, std::string_view action) const;
  Json row(const ProviderEntry& entry) const;

  void release(Slot& slot, support::json::Array& effects);
  void interrupt(support::json::Array& effects);
  void begin_read(support::json::Array& effects);
  void schedule_poll(support::json::Array& effects);
  void start(std::string action, std::string id, std::string command_id,
             support::json::Array& effects);
  void on_source(const Json& event, support::json::Array& effects);
  void on_catalog(const Json& event, support::json::Array& effects);
  void on_timer(const Json& event, support::json::Array& effects);
  void on_reply(const Json& event, support::json::Array& effects);

  ProviderSource source_;
  std::optional<ProviderCatalog> catalog_;
  bool current_ = false;
  std::optional<std::string> error_;
  Slot read_;
  Slot poll_;
  Slot changed_;
  std::optional<std::string> facts_;
  std::set<std::string> expanded_;
  std::optional<Confirmation> confirmation_;
  std::optional<Pending> pending_;
  std::uint32_t token_ = 0;
  std::uint64_t revision_ = 0;
  bool closed_ = false;
  std::optional<std::string> fatal_;
};

support::Result<std::unique_ptr<Instance>> make_provider_workflow(const Json& args);
Outcome provider_limits_function(const Json& arg);

}  // namespace libclient
