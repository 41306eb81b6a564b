// The Secret Service credential store over libsecret's synchronous API.
//
// Every call runs under a watchdog that cancels it after the time-out: the
// D-Bus connection, the session negotiation and the service itself may all
// stall. Nothing here asks the service to unlock anything, so no prompt can
// ever be shown; locked items and a locked default collection are reported
// instead.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/credentials.h"

namespace ow::platform {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {"studio.zarvik.ostrelo.widgets.sync",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"path", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

Error Unavailable(std::string cause) {
  return Error::Coded(kCredentialStoreUnavailable, Error::Plain(std::move(cause)));
}

// Takes ownership of a GError and turns it into the store's error. libsecret
// keeps one connection to the service for the whole process, with the
// session negotiated at the start; after a failure it is dropped, so that a
// service that was stopped and started again is reached afresh next time.
Error FromGError(GError* err, bool timed_out) {
  secret_service_disconnect();
  std::string text = timed_out ? "credential store timed out"
                     : err     ? err->message
                               : "credential store failed";
  if (err) g_error_free(err);
  return Unavailable(std::move(text));
}

// Cancels `cancellable` unless Stop() is called within the time-out.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, timeout] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [this] { return stopped_; })) {
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Watchdog() {
    Stop();
    g_object_unref(cancellable_);
  }
  // Ends the watch; true when the time-out had already fired.
  bool Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // GUARDED_BY(mu_)
  bool fired_ = false;    // written by the thread before it ends; read after join
  std::thread thread_;
};

// Owning handles for the GLib objects used below.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  explicit SecretServiceCredentialStore(SecretServiceOptions options)
      : options_(std::move(options)) {}

  Result<void> Store(std::string_view name, std::string_view secret) override {
    std::lock_guard lock(mu_);
    Watchdog dog(options_.timeout);
    GError* err = nullptr;
    GPtr<SecretService> service;
    OW_RETURN_IF_ERROR(OpenWritable(name, dog, &service));

    std::unique_ptr<GHashTable, HashTableUnref> attrs(Attributes(name));
    std::string label = "Ostrelo Widgets credentials for " + std::string(name);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    gboolean stored =
        secret_service_store_sync(service.get(), Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, dog.cancellable(), &err);
    secret_value_unref(value);
    bool timed_out = dog.Stop();
    if (!stored || timed_out) return FromGError(err, timed_out);
    return Ok();
  }

  Result<void> CheckWritable(std::string_view name) override {
    std::lock_guard lock(mu_);
    Watchdog dog(options_.timeout);
    GPtr<SecretService> service;
    OW_RETURN_IF_ERROR(OpenWritable(name, dog, &service));
    if (dog.Stop()) return FromGError(nullptr, true);
    return Ok();
  }

  Result<std::optional<std::string>> Load(std::string_view name) override {
    std::lock_guard lock(mu_);
    Watchdog dog(options_.timeout);
    GError* err = nullptr;
    GPtr<SecretService> service(Connect(dog, &err));
    if (!service) return FromGError(err, dog.Stop());

    ItemList found;
    OW_RETURN_IF_ERROR(Search(service.get(), name, SECRET_SEARCH_LOAD_SECRETS, dog, &found));
    bool locked = false;
    for (GList* l = found.items; l; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::string secret(bytes, length);
      secret_value_unref(value);
      dog.Stop();
      return std::optional<std::string>(std::move(secret));
    }
    if (dog.Stop()) return FromGError(nullptr, true);
    if (locked) return Unavailable("keyring is locked");
    return std::optional<std::string>();
  }

  Result<void> Remove(std::string_view name) override {
    std::lock_guard lock(mu_);
    Watchdog dog(options_.timeout);
    GError* err = nullptr;
    GPtr<SecretService> service(Connect(dog, &err));
    if (!service) return FromGError(err, dog.Stop());

    ItemList found;
    OW_RETURN_IF_ERROR(Search(service.get(), name, SECRET_SEARCH_ALL, dog, &found));
    for (GList* l = found.items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) {
        dog.Stop();
        return Unavailable("keyring is locked");
      }
    }
    for (GList* l = found.items; l; l = l->next) {
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), dog.cancellable(), &err)) {
        return FromGError(err, dog.Stop());
      }
    }
    if (dog.Stop()) return FromGError(nullptr, true);
    return Ok();
  }

 private:
  // Connects and checks that the entry `name` could be stored now without a
  // prompt: the default collection exists and is unlocked, and so is the
  // entry's item, if any.
  Result<void> OpenWritable(std::string_view name, Watchdog& dog, GPtr<SecretService>* out) const {
    GError* err = nullptr;
    GPtr<SecretService> service(Connect(dog, &err));
    if (!service) return FromGError(err, dog.Stop());

    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, dog.cancellable(), &err));
    if (!collection) {
      if (!err && !dog.Stop()) return Unavailable("no default keyring");
      return FromGError(err, dog.Stop());
    }
    // Storing into a locked collection would ask the service to prompt.
    if (secret_collection_get_locked(collection.get())) {
      dog.Stop();
      return Unavailable("keyring is locked");
    }
    // The entry's only item must be unlocked too, or the replacement would
    // create a second item beside it.
    OW_RETURN_IF_ERROR(CheckNotLocked(service.get(), name, dog));
    *out = std::move(service);
    return Ok();
  }

  static SecretService* Connect(Watchdog& dog, GError** err) {
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, dog.cancellable(), err);
  }

  GHashTable* Attributes(std::string_view name) const {
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attrs, g_strdup("service"), g_strdup(options_.service.c_str()));
    g_hash_table_insert(attrs, g_strndup(std::string("path").c_str(), 4),
                        g_strndup(name.data(), name.size()));
    return attrs;
  }

  Result<void> Search(SecretService* service, std::string_view name, SecretSearchFlags flags,
                      Watchdog& dog, ItemList* out) const {
    std::unique_ptr<GHashTable, HashTableUnref> attrs(Attributes(name));
    GError* err = nullptr;
    // SECRET_SEARCH_ALL: every matching item, locked ones included, so that
    // a locked entry is reported rather than taken for a missing one.
    out->items = secret_service_search_sync(
        service, Schema(), attrs.get(), static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
        dog.cancellable(), &err);
    if (err) return FromGError(err, dog.Stop());
    return Ok();
  }

  Result<void> CheckNotLocked(SecretService* service, std::string_view name, Watchdog& dog) const {
    ItemList found;
    OW_RETURN_IF_ERROR(Search(service, name, SECRET_SEARCH_ALL, dog, &found));
    for (GList* l = found.items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) {
        dog.Stop();
        return Unavailable("keyring is locked");
      }
    }
    return Ok();
  }

  const SecretServiceOptions options_;
  // One operation at a time: libsecret's synchronous calls each run their
  // own main loop, and Store's check-then-write must not interleave.
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<CredentialStore> SecretServiceStore(SecretServiceOptions options) {
  return std::make_unique<SecretServiceCredentialStore>(std::move(options));
}

}  // namespace ow::platform
