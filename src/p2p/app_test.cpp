/*
 * Tests the component container with fakes that write each call into a shared journal, so that a
 * test can compare the exact order of Init, Run and Close. The fakes fail on request through
 * constructor flags, and one of them stalls in Close to use up a deadline. The journal is declared
 * before the app in each test because ~App may still close components, and these write to it.
 */
#include "p2p/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

// Records every call into a shared journal; fails where told to.
struct Journal {
  std::vector<std::string> events;
};

// Has no Run or Close, so the container only initialises it. Init is journalled before it fails,
// which lets a test see that a failing Init was reached.
class Plain : public Component {
 public:
  Plain(std::string name, Journal* j, bool fail_init = false)
      : name_(std::move(name)), j_(j), fail_init_(fail_init) {}
  std::string Name() const override { return name_; }
  Result<void> Init(App& app) override {
    j_->events.push_back("init " + name_);
    app_ = &app;
    if (fail_init_) return Error::Plain("broken");
    return Ok();
  }
  // Set by Init, so that a test can check which container was passed in.
  App* app_ = nullptr;

 protected:
  std::string name_;
  Journal* j_;
  bool fail_init_;
};

// An interface the container knows nothing about, used to show that lookups work for any
// polymorphic type.
class Service {
 public:
  virtual ~Service() = default;
  virtual int Answer() const = 0;
};

// Component, Runnable and Service are unrelated bases, so finding one from a pointer to another
// takes the dynamic cast that App uses.
class Worker : public Plain, public Runnable, public Service {
 public:
  Worker(std::string name, Journal* j, bool fail_run = false, bool fail_close = false)
      : Plain(std::move(name), j), fail_run_(fail_run), fail_close_(fail_close) {}
  Result<void> Run(const Context&) override {
    j_->events.push_back("run " + name_);
    if (fail_run_) return Error::Plain("no run");
    return Ok();
  }
  Result<void> Close(const Context& ctx) override {
    // The " late" suffix records that the context had already ended when this Close was entered.
    j_->events.push_back("close " + name_ + (ctx.Done() ? " late" : ""));
    if (fail_close_) return Error::Plain("stuck");
    return Ok();
  }
  int Answer() const override { return 42; }

 private:
  bool fail_run_, fail_close_;
};

// Closes slowly: uses up the deadline.
class Slow : public Worker {
 public:
  using Worker::Worker;
  // Asks for far longer than the test's deadline, so the wait is meant to be cut short by the
  // context; the journal entry is written after it.
  Result<void> Close(const Context& ctx) override {
    (void)ctx.Sleep(std::chrono::seconds(10));
    return Worker::Close(ctx);
  }
};

TEST(AppTest, StartInitsInOrderThenRunsAndClosesInReverse) {
  Journal j;
  App app;
  ASSERT_THAT(app.Register(std::make_shared<Worker>("a", &j)), IsOk());
  ASSERT_THAT(app.Register(std::make_shared<Plain>("b", &j)), IsOk());
  ASSERT_THAT(app.Register(std::make_shared<Worker>("c", &j)), IsOk());
  ASSERT_THAT(app.Start(Context::Background()), IsOk());
  ASSERT_THAT(app.Close(Context::Background()), IsOk());
  // "b" is a Plain: it shows up among the inits but in neither the run nor the close part.
  EXPECT_EQ(j.events, (std::vector<std::string>{"init a", "init b", "init c", "run a", "run c",
                                                "close c", "close a"}));
  // A second close does nothing more.
  ASSERT_THAT(app.Close(Context::Background()), IsOk());
  // Three inits, two runs and two closes make seven; a repeated Close that reached the components
  // would add more.
  EXPECT_EQ(j.events.size(), 7u);
}

struct FailureCase {
  std::string name;
  std::function<void(App&, Journal&)> setup;
  std::string error;
  std::vector<std::string> events;
};

// In the first case "c" is not even initialised, and "a" gets no Close because it had not run. In
// the second all three are initialised, "b" fails its Run, and only "a", which was already
// running, is closed.
TEST(AppTest, FailuresStopAndReport) {
  std::vector<FailureCase> cases = {
      {"init failure stops later inits and runs nothing",
       [](App& app, Journal& j) {
         (void)app.Register(std::make_shared<Worker>("a", &j));
         (void)app.Register(std::make_shared<Plain>("b", &j, /*fail_init=*/true));
         (void)app.Register(std::make_shared<Worker>("c", &j));
       },
       "init b: broken",
       {"init a", "init b"}},
      {"run failure closes what already runs",
       [](App& app, Journal& j) {
         (void)app.Register(std::make_shared<Worker>("a", &j));
         (void)app.Register(std::make_shared<Worker>("b", &j, /*fail_run=*/true));
         (void)app.Register(std::make_shared<Worker>("c", &j));
       },
       "run b: no run",
       {"init a", "init b", "init c", "run a", "run b", "close a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh journal and app, since an app can be started only once. The events
    // are compared before the app is destroyed.
    Journal j;
    App app;
    c.setup(app, j);
    EXPECT_THAT(app.Start(Context::Background()), HasMessage(c.error));
    EXPECT_EQ(j.events, c.events);
  }
}

TEST(AppTest, CloseJoinsErrorsAndClosesEveryComponent) {
  Journal j;
  App app;
  ASSERT_THAT(app.Register(std::make_shared<Worker>("a", &j, false, /*fail_close=*/true)), IsOk());
  ASSERT_THAT(app.Register(std::make_shared<Worker>("b", &j)), IsOk());
  ASSERT_THAT(app.Register(std::make_shared<Worker>("c", &j, false, /*fail_close=*/true)), IsOk());
  ASSERT_THAT(app.Start(Context::Background()), IsOk());
  // The messages follow the closing order, which is why "c" comes before "a", with a newline
  // between them. "b" closes without error and adds nothing.
  EXPECT_THAT(app.Close(Context::Background()), HasMessage("close c: stuck\nclose a: stuck"));
  // "a" is closed last, so its entry proves that the failure of "c" did not end the loop.
  EXPECT_EQ(j.events.back(), "close a");
}

TEST(AppTest, CloseSharesOneDeadline) {
  Journal j;
  App app;
  ASSERT_THAT(app.Register(std::make_shared<Worker>("first", &j)), IsOk());
  // Registered second so that it closes first and leaves "first" with a context that has already
  // ended.
  ASSERT_THAT(app.Register(std::make_shared<Slow>("slow", &j)), IsOk());
  ASSERT_THAT(app.Start(Context::Background()), IsOk());
  // 50 ms against a ten-second sleep: the five-second bound below holds only if the sleep ends
  // with the context, and it leaves ample room for a slow machine.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  ASSERT_THAT(app.Close(ctx), IsOk());
  cancel();
  // The slow close used up the deadline; the next one still ran, late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(j.events.back(), "close first late");
}

TEST(AppTest, RegistrationRules) {
  Journal j;
  App app;
  ASSERT_THAT(app.Register(std::make_shared<Plain>("pool", &j)), IsOk());
  // A different type under the same name is still a duplicate; the name alone counts.
  EXPECT_THAT(app.Register(std::make_shared<Worker>("pool", &j)),
              HasMessage("component pool is already registered"));
  ASSERT_THAT(app.Start(Context::Background()), IsOk());
  EXPECT_THAT(app.Register(std::make_shared<Plain>("late", &j)),
              HasMessage("components cannot be registered after start"));
  EXPECT_THAT(app.Start(Context::Background()), HasMessage("app already started"));
  // Neither refused registration, the second "pool" nor "late", left a name behind.
  EXPECT_EQ(app.Names(), std::vector<std::string>{"pool"});
}

TEST(AppTest, LookupByNameAndInterface) {
  // This test makes no Close call, so the two workers are closed by ~App and still write here.
  Journal j;
  App app;
  auto plain = std::make_shared<Plain>("config", &j);
  auto worker = std::make_shared<Worker>("pool", &j);
  auto second = std::make_shared<Worker>("pool2", &j);
  ASSERT_THAT(app.Register(plain), IsOk());
  ASSERT_THAT(app.Register(worker), IsOk());
  ASSERT_THAT(app.Register(second), IsOk());
  ASSERT_THAT(app.Start(Context::Background()), IsOk());
  EXPECT_EQ(plain->app_, &app);
  EXPECT_EQ(app.Get("config"), plain);
  EXPECT_EQ(app.Get("missing"), nullptr);
  // The cast moves the Worker pointer to its Service base, so that both sides have the same
  // pointer type and address the same subobject.
  EXPECT_EQ(app.Get<Service>("pool").get(), static_cast<Service*>(worker.get()));
  EXPECT_EQ(app.Get<Service>("config"), nullptr);
  // "config" is registered first but does not implement Service, so the search passes over it;
  // "pool" wins over "pool2" by registration order.
  EXPECT_EQ(app.Find<Service>().get(), static_cast<Service*>(worker.get()));
  EXPECT_EQ(app.Find<Runnable>().get(), static_cast<Runnable*>(worker.get()));
  EXPECT_EQ(app.FindAll<Service>().size(), 2u);
}

}  // namespace
}  // namespace ow::p2p
