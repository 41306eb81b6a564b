/*
 * Holds components in registration order and drives them through Init, Run and Close. Start works
 * on a copy of the list and notes each successful Run in running_, the list that closing later
 * walks backwards. The mutex guards the lists and the started flag but is not held while a
 * component's Init, Run or Close is called, so those may call the lookups.
 */
#include "p2p/app.h"

#include <algorithm>

namespace ow::p2p {

// A destructor cannot report failure, so the result is dropped. The background context sets no
// deadline here.
App::~App() { (void)Close(Context::Background()); }

Result<void> App::Register(std::shared_ptr<Component> component) {
  std::string name = component->Name();
  std::unique_lock lock(mu_);
  if (started_) return Error::Plain("components cannot be registered after start");
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    return Error::Plain("component " + name + " is already registered");
  }
  names_.push_back(std::move(name));
  components_.push_back(std::move(component));
  return Ok();
}

Result<void> App::Start(const Context& ctx) {
  std::vector<std::shared_ptr<Component>> components;
  std::vector<std::string> names;
  {
    std::unique_lock lock(mu_);
    if (started_) return Error::Plain("app already started");
    // Set before the first Init, so a component that tries to register another from its Init is
    // refused. A failed Start leaves it set, and a retry gets "app already started".
    started_ = true;
    components = components_;
    names = names_;
  }
  // Init runs without the lock so that components can look each other up.
  for (size_t i = 0; i < components.size(); ++i) {
    auto r = components[i]->Init(*this);
    // Nothing needs closing here: no Run has been called yet.
    if (!r.ok()) return Error::Plain("init " + names[i], std::move(r).error());
  }
  for (size_t i = 0; i < components.size(); ++i) {
    auto runnable = std::dynamic_pointer_cast<Runnable>(components[i]);
    if (!runnable) continue;
    auto r = runnable->Run(ctx);
    if (!r.ok()) {
      Error failure = Error::Plain("run " + names[i], std::move(r).error());
      // The component whose Run failed is not in running_, so it gets no Close; it must clean up
      // after itself before returning the error.
      auto closed = Close(ctx);
      if (!closed.ok()) return Error::Join({std::move(failure), std::move(closed).error()});
      return failure;
    }
    std::unique_lock lock(mu_);
    running_.emplace_back(names[i], std::move(runnable));
  }
  return Ok();
}

Result<void> App::Close(const Context& ctx) {
  return closer_.Run([&] { return CloseRunning(ctx); });
}

Result<void> App::CloseRunning(const Context& ctx) {
  std::vector<std::pair<std::string, std::shared_ptr<Runnable>>> running;
  {
    std::unique_lock lock(mu_);
    started_ = true;  // nothing starts after a close
    // Taking the list out under the lock lets the slow Close calls below go on without blocking
    // lookups.
    running.swap(running_);
  }
  std::vector<Error> errors;
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    // Every component gets its Close, even once the deadline has passed, so
    // that it can at least release what it holds without waiting.
    auto r = it->second->Close(ctx);
    if (!r.ok()) errors.push_back(Error::Plain("close " + it->first, std::move(r).error()));
  }
  if (errors.empty()) return Ok();
  // A single error is returned as it is, without the joining wrapper.
  if (errors.size() == 1) return std::move(errors.front());
  return Error::Join(std::move(errors));
}

std::shared_ptr<Component> App::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return components_[i];
  }
  return nullptr;
}

std::vector<std::string> App::Names() const {
  std::shared_lock lock(mu_);
  return names_;
}

}  // namespace ow::p2p
