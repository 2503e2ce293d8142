// The keychain on the desktop's secret service, through libsecret (whose headers stay here).
// Items are generic passwords with the attributes "service" and "account".
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/secret_store.hpp"

namespace nimbrel::calendar {
namespace {

const SecretSchema* schema() {
  // The generic schema's name, not matched on look-ups, so items are found by their two
  // attributes alone.
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// The service's message (never holds the value), under the operation's own message.
Error service_error(GError* error, const char* what) {
  Error e = Error::msg(error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return std::move(e).context(what);
}

class SecretServiceStore final : public SecretStore {
 public:
  Result<void> store_secret(std::string_view account, std::string_view value) override {
    const std::string name(account);
    const std::string label = std::string(kSecretService) + " (" + name + ")";
    const std::string secret(value);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", kSecretService.data(), "account",
                                             name.c_str(), nullptr);
    if (!ok || error != nullptr) return fail(service_error(error, "store secret in keychain"));
    return {};
  }

  Result<std::optional<std::string>> stored_secret(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", kSecretService.data(),
                                               "account", name.c_str(), nullptr);
    if (error != nullptr) {
      if (found != nullptr) secret_password_free(found);
      return fail(service_error(error, "read secret from keychain"));
    }
    if (found == nullptr) return std::optional<std::string>{};
    std::string value(found);
    secret_password_free(found);  // wipes the copy libsecret held
    return std::optional<std::string>{std::move(value)};
  }

  Result<void> forget_secret(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    // False without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", kSecretService.data(), "account",
                               name.c_str(), nullptr);
    if (error != nullptr) return fail(service_error(error, "delete secret from keychain"));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace nimbrel::calendar
