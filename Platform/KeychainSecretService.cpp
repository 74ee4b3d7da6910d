// The Secret Service backend of Keychain (libsecret).
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cmath>

#include "Platform/Keychain.h"
#include "Platform/Logging.h"

namespace tolva {
namespace {

// One static schema shared by store, lookup and clear: items are matched on exactly the two string
// attributes service and account, and the nullptr entry ends the attribute list.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = {
        "app.tolva.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Logs the failure's message only: libsecret's messages name no secret.
void logFailure(const char* what, GError* error) {
    VLOG_ERROR("Secret Service {} failed: {}", what, error ? error->message : "unknown error");
    g_clear_error(&error);
}

}  // namespace

// Reports whether something answers Ping at the Secret Service name on the session bus within the
// timeout; no bus or no reply gives false.
bool SecretServiceKeychain::isAvailable(double timeoutSeconds) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Seconds become milliseconds, at least 1: 0.25 gives 250, while 0.0004 rounds to 0 and
    // becomes 1.
    const int timeoutMs = std::max(1, static_cast<int>(std::lround(timeoutSeconds * 1000)));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
        "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    // The bus is released before the reply is checked, since the reply is not needed to hold it.
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// Wraps the password in a text/plain SecretValue sized by password.size(), so any embedded NUL
// bytes are kept, and stores it in the default collection under the service and account attributes
// that passwordFor and deletePassword look up.
bool SecretServiceKeychain::setPassword(const std::string& password, const std::string& service,
                                        const std::string& account) {
    GError* error = nullptr;
    SecretValue* value =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    const std::string label = "Tolva: " + service + " (" + account + ")";
    const gboolean stored = secret_password_store_binary_sync(
        passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
        "service", service.c_str(), "account", account.c_str(), nullptr);
    // The value is released on both paths; a failed store is logged and reported as false.
    secret_value_unref(value);
    if (!stored) {
        logFailure("store", error);
        return false;
    }
    return true;
}

std::optional<std::string> SecretServiceKeychain::passwordFor(const std::string& service,
                                                              const std::string& account) {
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(passwordSchema(), nullptr, &error, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
    // A null value with no error means no item matched, so it returns nullopt quietly; the caller
    // cannot tell a missing item from a failed lookup.
    if (!value) {
        if (error) logFailure("lookup", error);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Built from the returned length rather than as a C string, so bytes after a NUL survive the
    // round trip.
    std::string password(data, length);
    secret_value_unref(value);
    return password;
}

bool SecretServiceKeychain::deletePassword(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // The gboolean result is ignored because it is also FALSE when nothing matched; only an error
    // makes this fail, so deleting an absent item returns true.
    secret_password_clear_sync(passwordSchema(), nullptr, &error, "service", service.c_str(),
                               "account", account.c_str(), nullptr);
    if (error) {
        logFailure("delete", error);
        return false;
    }
    return true;
}

}  // namespace tolva
