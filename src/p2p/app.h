// App: the component container that the network runtime and the nodes are
// assembled in.
//
// Components register under unique names. Start() initialises every
// component in registration order (a component may look up the ones
// registered before and after it), then runs the runnable ones in the same
// order. Close() closes the runnable components that ran, in reverse order,
// all under one deadline: each gets what is left of it, and their errors are
// joined. Lookups go by name or by interface.
//
// Register and Start are called by the one thread that assembles the
// container; lookups are thread-safe once Start has begun; Close may be
// called from any thread, more than once (later calls return the first
// result).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/close_once.h"
#include "base/context.h"
#include "base/result.h"

namespace ow::p2p {

class App;

class Component {
 public:
  virtual ~Component() = default;
  // The registry name; fixed for the component's life.
  virtual std::string Name() const = 0;
  // Looks up what the component needs; must not start threads or I/O.
  virtual Result<void> Init(App& app) = 0;
};

// A component with background work. Run starts it and returns; Close stops it,
// giving up waiting when `ctx` ends.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual Result<void> Run(const Context& ctx) = 0;
  virtual Result<void> Close(const Context& ctx) = 0;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Fails "component <name> is already registered" for a second component
  // under one name, and "components cannot be registered after start" once
  // Start has begun.
  Result<void> Register(std::shared_ptr<Component> component);

  // Init of every component in registration order, stopping at the first
  // failure ("init <name>: <cause>"); then Run of the runnable ones in order.
  // When a Run fails ("run <name>: <cause>") the components that already run
  // are closed (under `ctx`) before the error is returned. Only once.
  Result<void> Start(const Context& ctx);

  // Close of every runnable component that ran, in reverse order, under
  // `ctx`'s deadline; errors joined as "close <name>: <cause>".
  Result<void> Close(const Context& ctx);

  // The component registered under `name`, or nullptr.
  std::shared_ptr<Component> Get(std::string_view name) const;
  // The component under `name` if it implements T, or nullptr.
  template <typename T>
  std::shared_ptr<T> Get(std::string_view name) const {
    return std::dynamic_pointer_cast<T>(Get(name));
  }
  // The first component (in registration order) that implements T, or nullptr.
  template <typename T>
  std::shared_ptr<T> Find() const {
    std::shared_lock lock(mu_);
    for (const auto& c : components_) {
      if (auto t = std::dynamic_pointer_cast<T>(c)) return t;
    }
    return nullptr;
  }
  // Every component that implements T, in registration order.
  template <typename T>
  std::vector<std::shared_ptr<T>> FindAll() const {
    std::vector<std::shared_ptr<T>> out;
    std::shared_lock lock(mu_);
    for (const auto& c : components_) {
      if (auto t = std::dynamic_pointer_cast<T>(c)) out.push_back(std::move(t));
    }
    return out;
  }

  // Registered names in order.
  std::vector<std::string> Names() const;

 private:
  Result<void> CloseRunning(const Context& ctx);

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Component>> components_;  // GUARDED_BY(mu_)
  std::vector<std::string> names_;                      // GUARDED_BY(mu_)
  bool started_ = false;                                // GUARDED_BY(mu_)
  // Runnable components whose Run succeeded, in order, with their names.
  std::vector<std::pair<std::string, std::shared_ptr<Runnable>>> running_;  // GUARDED_BY(mu_)
  CloseOnce closer_;
};

}  // namespace ow::p2p
