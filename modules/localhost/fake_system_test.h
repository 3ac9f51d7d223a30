/*
 * Plays a service manager from memory: system hands out a source per connection, and each source
 * reads the shared units state under its mutex, so a test changes the state and sees the effect at
 * the next call. connectErr and listErr stay in force until the test clears them. A source keeps a
 * plain reference, so the units object must outlive it.
 */
#pragma once
// An in-memory unit system for the watcher and module tests: its units and
// their properties are set by the test between polls.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/localhost/journal.h"

namespace vantrel::localhost::fake {

struct units {
  std::mutex mu;
  std::vector<unitReply> list;
  std::map<std::string, unitProps> props;
  std::map<std::string, int> detailCalls;
  int connects = 0;
  base::Error connectErr;
  base::Error listErr;

  // A loaded unit in state active/running unless told otherwise.
  void add(const std::string& name, unitProps p = {}, std::string active = "active", std::string job = "") {
    // Adding a name twice leaves two rows in list, of which find gives the first, while the
    // properties are replaced.
    std::lock_guard g(mu);
    list.push_back(unitReply{name, name + " unit", "loaded", active, active == "active" ? "running" : "dead", "",
                             "/unit/" + name, 0, job, ""});
    props[name] = std::move(p);
  }
  // Takes no lock, unlike add and remove, so the caller holds mu if another thread may poll. The
  // pointer goes into list and must not be kept across an add or remove.
  unitReply* find(const std::string& name) {
    for (auto& r : list) {
      if (r.Name == name) return &r;
    }
    return nullptr;
  }
  void remove(const std::string& name) {
    std::lock_guard g(mu);
    std::erase_if(list, [&](const unitReply& r) { return r.Name == name; });
  }
};

class source final : public unitSource {
 public:
  explicit source(fake::units& u) : u_(u) {}
  base::Result<std::vector<unitReply>> units(const base::Context&) override {
    std::lock_guard g(u_.mu);
    if (u_.listErr) return base::Fail(u_.listErr);
    return u_.list;
  }
  base::Result<unitProps> details(const base::Context&, const unitReply& r) override {
    std::lock_guard g(u_.mu);
    u_.detailCalls[r.Name]++;
    // A name without properties gets a default entry here rather than an error.
    return u_.props[r.Name];
  }
  void close() override {}

 private:
  fake::units& u_;
};

class system final : public localhost::system {
 public:
  explicit system(std::shared_ptr<fake::units> u) : u_(std::move(u)) {}
  base::Result<std::unique_ptr<unitSource>> connect(const base::Context&) override {
    std::lock_guard g(u_->mu);
    // Counted before the error check, so failed attempts show up too.
    u_->connects++;
    if (u_->connectErr) return base::Fail(u_->connectErr);
    return std::unique_ptr<unitSource>(new source(*u_));
  }
  std::string name() const override { return "systemd"; }
  base::Result<std::unique_ptr<journalStream>> journal(const base::Context&,
                                                       const std::vector<std::string>&) override {
    return base::Fail(base::New("no journal here"));
  }

 private:
  std::shared_ptr<fake::units> u_;
};

}  // namespace vantrel::localhost::fake
