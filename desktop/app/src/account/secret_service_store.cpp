// The Secret Service through libsecret's synchronous calls, which run a main context of their
// own: safe on the blocking worker threads that call them.
#include <libsecret/secret.h>

#include "account/credential_store.hpp"

namespace orbivel_desktop::account {
namespace {

// Items are matched by their two attributes alone, whatever schema name another version wrote.
const SecretSchema kSchema = {"org.orbivel.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Takes over the error: the message is copied into the result before the GError is freed, so
// callers must not touch it afterwards. The fallback serves when a call failed without setting an
// error.
StoreError take(GError* error, const char* fallback) {
  StoreError result{error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return result;
}

class SecretServiceStore final : public CredentialStore {
 public:
  // Only asks whether the service can be reached. The reference is dropped at once, and the name
  // is not used, so success says nothing about an item being there.
  support::Expected<void, StoreError> open(const EntryName&) override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return support::unexpected(take(error, "no secret service"));
    g_object_unref(service);
    return {};
  }

  support::Expected<std::optional<std::string>, StoreError> read(const EntryName& name) override {
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the last nullptr ends that list;
    // without it the call would read on past its arguments.
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service",
                                                            name.service.c_str(), "user",
                                                            name.user.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return support::unexpected(take(error, "lookup failed"));
    }
    // No value and no error means there is no such item. That is a success with an empty optional,
    // which callers can tell from a failed lookup.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length is given, so a secret with zero bytes in it is copied whole. The copy must be
    // made before the unref below, which may free the bytes.
    std::optional<std::string> secret(std::in_place, bytes, length);
    secret_value_unref(value);
    return secret;
  }

  support::Expected<void, StoreError> write(const EntryName& name,
                                            std::string_view secret) override {
    GError* error = nullptr;
    // The size goes along because a string_view need not end in a zero. libsecret copies the
    // bytes, so `secret` need not outlive this call.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = "Orbivel " + name.service;
    // An item with the same two attributes is replaced, so writing twice leaves one item. The
    // label is only for display and plays no part in matching.
    const gboolean stored = secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        name.service.c_str(), "user", name.user.c_str(), nullptr);
    // Released before the outcome is tested, so both ways out drop the reference.
    secret_value_unref(value);
    if (!stored || error) return support::unexpected(take(error, "store failed"));
    return {};
  }

  support::Expected<void, StoreError> remove(const EntryName& name) override {
    GError* error = nullptr;
    // FALSE without an error: there was no such item, which counts as removed.
    secret_password_clear_sync(&kSchema, nullptr, &error, "service", name.service.c_str(), "user",
                               name.user.c_str(), nullptr);
    if (error) return support::unexpected(take(error, "clear failed"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace orbivel_desktop::account
