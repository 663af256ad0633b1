/*
 * Finds out whether the session offers a secret store, and reads or writes one text secret there
 * per key file path. The presence check opens a bus connection of its own and asks whether the
 * service's name is owned; lookup and store go through libsecret with one shared schema. Each call
 * holds a Deadline, whose helper thread cancels the GLib call when the limit passes. Lookup and
 * store return failures as text, while the presence check turns them into false.
 */
#include "platform/protect/secret_service.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vorlan::platform::protect {

namespace {

// The schema name and the key-file attribute identify a stored item, so changing either would
// leave keys already stored unfindable.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "org.vorlan.ProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"key-file", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Cancels `cancellable` when the limit passes before the object goes.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      // The flag changes under the lock so that the watcher cannot test it, miss the notify and
      // sleep out the whole limit.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Joined before the unref, because the watcher may still be cancelling the object.
    thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Takes ownership of err: the text is copied before the error is freed, and the caller must not
// use its pointer afterwards. A null err gives "unknown error".
std::string take_message(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

}  // namespace

bool secret_service_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  Deadline deadline(kSecretServiceLimit);
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.get(), &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // One deadline covers connecting and asking: if connecting took 4 s, about 6 s remain here,
  // although the call's own timeout is 10,000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::chrono::milliseconds(kSecretServiceLimit).count()), deadline.get(), &err);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

// libsecret keeps one connection to the service for the process; it is let go after every
// call, so a session bus that goes away (or a new one) is never held on to.
namespace {
struct DisconnectAfter {
  ~DisconnectAfter() { secret_service_disconnect(); }
};
}  // namespace

Result<std::optional<std::string>> secret_lookup(const std::filesystem::path& key_file) {
  // Declared first so that it is destroyed last, once the deadline's thread has been joined.
  DisconnectAfter disconnect;
  Deadline deadline(kSecretServiceLimit);
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(key_schema(), deadline.get(), &err, "key-file", key_file.c_str(), nullptr);
  if (err) return fail("Secret Service lookup failed: {}", take_message(err));
  if (!found) return std::optional<std::string>{};
  std::string secret(found);
  secret_password_free(found);
  return std::optional<std::string>(std::move(secret));
}

Status secret_store(const std::filesystem::path& key_file, const std::string& secret) {
  DisconnectAfter disconnect;
  Deadline deadline(kSecretServiceLimit);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Vorlan protection key",
                                           secret.c_str(), deadline.get(), &err, "key-file", key_file.c_str(),
                                           nullptr);
  if (!ok || err) return fail("Secret Service store failed: {}", take_message(err));
  return {};
}

}  // namespace vorlan::platform::protect
