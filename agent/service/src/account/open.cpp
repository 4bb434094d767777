// Opening the account link: the saved record, checked against this computer.
#include <cstdlib>
#include <system_error>

#include "access/forms.hpp"
#include "account/account.hpp"
#include "account/enrollment.hpp"
#include "data_directory/private_record.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_agent::account {
namespace {

constexpr std::string_view kDefaultName = "My computer";
constexpr std::size_t kNameCharacters = 24;

// An unset variable and one that is not valid UTF-8 both give no value, so default_name moves on
// to its next source.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::encoding::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The first 24 characters of the computer's name that are not control characters.
std::string default_name() {
  std::optional<std::string> source = environment_text("COMPUTERNAME");
  // An empty COMPUTERNAME still counts as found: HOSTNAME is then not tried and the default name
  // is used.
  if (!source) source = environment_text("HOSTNAME");
  if (!source) return std::string(kDefaultName);
  std::string name;
  std::size_t taken = 0;
  bool visible = false;
  std::size_t i = 0;
  // Counts scalars, not bytes, so the cut never splits a UTF-8 sequence. The loop relies on
  // next_scalar moving i forward even when the scalar is skipped. Skipped control characters do
  // not use up the 24: a tab followed by abc gives abc.
  while (i < source->size() && taken < kNameCharacters) {
    const std::size_t start = i;
    const auto scalar = support::encoding::next_scalar(*source, i);
    if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F)) continue;
    name.append(*source, start, i - start);
    ++taken;
    // White space is kept and counted, but a name made of nothing else falls back to the default.
    if (!support::encoding::is_unicode_white_space(*scalar)) visible = true;
  }
  return visible ? name : std::string(kDefaultName);
}

// prefix + anything + "." + 64 lowercase hexadecimal digits after the last dot.
bool valid_secret_text(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  // The prefixes passed by check_worker end in a dot, so one is always found here.
  const std::size_t dot = text.rfind('.');
  return access::valid_hash(text.substr(dot + 1));
}

// Checks rules between fields that reading the JSON does not cover: pairs that go together, and
// secrets that carry the id they were made for. The first broken rule makes Account::open fail.
support::Expected<void, Error> check_worker(const Saved& saved, const Worker& worker) {
  const auto invalid = [] {
    return support::unexpected(Error("Saved Agent enrollment is invalid"));
  };
  if (!access::valid_id(worker.enrollment_id)) return invalid();
  if (!valid_secret_text(worker.device_proof, "qze1." + worker.enrollment_id + "."))
    return invalid();
  const std::string credential_prefix = "qzw1." + saved.computer_id + ".";
  if (!valid_secret_text(worker.credential, credential_prefix)) return invalid();
  // Both are set or neither is. Other methods rely on this: link() tests account_id, while
  // rotate_credential() tests registration_epoch.
  if (worker.account_id.has_value() != worker.registration_epoch.has_value()) return invalid();
  if (worker.account_id &&
      (!access::valid_id(*worker.account_id) || !access::valid_id(*worker.registration_epoch))) {
    return invalid();
  }
  if (worker.applied_revision != 0) return invalid();
  if (worker.last_rotation_id.has_value() != worker.last_rotation_state.has_value()) {
    return invalid();
  }
  if (worker.last_rotation_id && !access::valid_id(*worker.last_rotation_id)) return invalid();
  if (worker.last_rotation_state && *worker.last_rotation_state != "expired" &&
      *worker.last_rotation_state != "committed" && *worker.last_rotation_state != "cancelled") {
    return invalid();
  }
  if (worker.terminal_complete && !worker.terminal_ack_attempted) return invalid();
  if (worker.started_at < 1) return invalid();
  if (!access::valid_name(worker.enrollment_name)) {
    return support::unexpected(Error("Invalid saved enrollment name"));
  }
  // A challenge matters only while the enrollment is pending; once an account is set it is not
  // validated here, and status() does not show it.
  if (worker.challenge && !worker.account_id) {
    auto valid = validate_challenge(saved, worker, *worker.challenge, false);
    SUPPORT_RETURN_IF_ERROR(valid);
  }
  // The next credential must carry the same computer id as the current one and differ from it, or
  // the rotation would change nothing.
  if (worker.rotation) {
    const Rotation& rotation = *worker.rotation;
    if (!access::valid_id(rotation.id) ||
        !valid_secret_text(rotation.credential, credential_prefix) ||
        rotation.credential == worker.credential) {
      return support::unexpected(Error("Invalid saved worker rotation"));
    }
  }
  return {};
}

}  // namespace

support::Expected<std::shared_ptr<Account>, Error> Account::open(
    std::filesystem::path path, std::string computer_id, std::string fingerprint,
    data_directory::SocketAddress local_address, std::string url,
    std::shared_ptr<access::Access> access, AccountSettings settings) {
  std::string name = default_name();
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  // A missing file does not set error; only a failed check does, so a path that cannot be examined
  // is not taken for a first start.
  if (error) return support::unexpected(system_error(error));

  Saved saved;
  if (exists) {
    auto read = data_directory::read_private_json<Saved>(path);
    SUPPORT_RETURN_IF_ERROR(read);
    saved = std::move(*read);
  } else {
    // A first start fills the record in memory only; the file appears with the first save().
    saved.computer_id = computer_id;
    saved.fingerprint = fingerprint;
    saved.url = url;
  }
  // A record made for another computer, fingerprint or url is refused and left on disk, not
  // replaced. The url is compared as text, so even an added trailing slash is a mismatch.
  if (saved.version != kSavedVersion || saved.computer_id != computer_id ||
      saved.fingerprint != fingerprint || saved.url != url) {
    return support::unexpected(
        Error("Saved Agent enrollment does not match this computer or environment"));
  }
  if (saved.worker) {
    auto checked = check_worker(saved, *saved.worker);
    SUPPORT_RETURN_IF_ERROR(checked);
  }
  return std::shared_ptr<Account>(new Account(std::move(path), std::move(name),
                                              std::move(local_address), std::move(access),
                                              std::move(saved), std::move(settings)));
}

Account::Account(std::filesystem::path path, std::string name,
                 data_directory::SocketAddress local_address,
                 std::shared_ptr<access::Access> access, Saved saved, AccountSettings settings)
    : path_(std::move(path)),
      name_(std::move(name)),
      local_address_(std::move(local_address)),
      access_(std::move(access)),
      settings_(std::move(settings)),
      saved_(std::move(saved)) {
  // Must read saved_, because the parameter was moved from above. True when an enrollment was
  // started but has no account yet.
  pending_enrollment_ = saved_.worker && !saved_.worker->account_id;
}

// Offloaded work owns the coroutine that waits for it, and so whoever holds this account
// there: nothing of it is left running once the last holder lets go.
Account::~Account() = default;

// Returns a copy, so callers can change it and keep it across a co_await without the lock. Their
// changes take effect only through save().
Saved Account::saved() const {
  support::ReaderLock lock(saved_mutex_);
  return saved_;
}

}  // namespace orbivel_agent::account
