/*
 * Tests the keyring lookup against a fake Secret Service on a private session bus, and once
 * against a real keyring daemon. FakeSecrets answers calls from its peer's handler and counts them
 * under a mutex, while the test thread runs the lookup and compares the counts afterwards. Env
 * points the session bus variables at the test's bus and resets the store, so it must exist before
 * Lookup is called. Tests that build a Freedesktop with an address need no Env.
 */
#include "sdk/secret/freedesktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/testing/session_bus.h"

namespace vantrel::secret {
namespace {

using namespace std::chrono_literals;

// How the fake answers Unlock.
enum class Prompting { None, Complete, Dismiss, Never, OddResult, Forged };

// The tables below fill this by position, so {"svc", "acct", "x", false, true} is an unlocked item
// whose read fails. Reordering the fields would change those cases silently.
struct FakeItem {
  std::string service, account, secret;
  bool locked = false;
  bool failRead = false;  // GetSecret answers with an error
};

// A Secret Service on a private bus, after the published API: SearchItems,
// Unlock with a prompt object, OpenSession ("plain" only), GetSecret and
// Session.Close. It keeps count of what it was asked.
class FakeSecrets {
 public:
  // The handler takes mu_ around the whole answer, so the helpers it calls run with the lock held
  // and must not take it again. Failures are added with ADD_FAILURE because the ASSERT macros
  // return from the function, which a constructor does not allow.
  FakeSecrets(const std::string& address, std::vector<FakeItem> items, Prompting prompting)
      : items_(std::move(items)), prompting_(prompting) {
    auto p = base::BusPeer::Start(address, "org.freedesktop.secrets", [this](sd_bus_message* m) {
      std::lock_guard lock(mu_);
      return answer(m);
    });
    if (!p) ADD_FAILURE() << p.error().Text();
    if (p) peer_ = std::move(*p);
    if (prompting_ == Prompting::Forged) {
      // The forger answers nothing; it only needs a connection, and so a unique sender name, that
      // differs from the service's.
      auto f = base::BusPeer::Start(address, "org.example.Forger", [](sd_bus_message*) { return 0; });
      if (!f) ADD_FAILURE() << f.error().Text();
      if (f) forger_ = std::move(*f);
    }
  }
  // What the tests compare after a lookup. opened and closed should match, and searched holds the
  // attributes the client sent.
  struct Counts {
    int opened = 0, closed = 0, prompts = 0;
    std::string algorithm;
    std::map<std::string, std::string> searched;
  };
  // Returns a copy made under the lock, since the handler may still be changing the original.
  Counts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  // Paths count from 1, so items_[0] is .../login/1. getSecret finds an item by building these
  // paths again and comparing.
  static std::string itemPath(size_t i) { return "/org/freedesktop/secrets/collection/login/" + std::to_string(i + 1); }

  // Returns 1 when a reply was sent and 0 to leave the message unhandled, as sd-bus handlers do.
  int answer(sd_bus_message* m) {
    const char* svc = "org.freedesktop.Secret.Service";
    if (sd_bus_message_is_method_call(m, svc, "SearchItems")) return search(m);
    if (sd_bus_message_is_method_call(m, svc, "Unlock")) return unlock(m);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.Secret.Prompt", "Prompt")) return prompt(m);
    if (sd_bus_message_is_method_call(m, svc, "OpenSession")) {
      const char* algorithm = nullptr;
      sd_bus_message_read(m, "s", &algorithm);
      counts_.algorithm = algorithm;
      // Refused before the count goes up, so opened covers only sessions that the client was given
      // and has to close.
      if (counts_.algorithm != "plain") {
        sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.NotSupported", "no such algorithm");
        return 1;
      }
      counts_.opened++;
      std::string path = "/org/freedesktop/secrets/session/" + std::to_string(counts_.opened);
      // A variant takes its content type first, then the value; the session's path is the second
      // value of the reply.
      sd_bus_reply_method_return(m, "vo", "s", "", path.c_str());
      return 1;
    }
    if (sd_bus_message_is_method_call(m, "org.freedesktop.Secret.Session", "Close")) {
      counts_.closed++;
      sd_bus_reply_method_return(m, "");
      return 1;
    }
    if (sd_bus_message_is_method_call(m, "org.freedesktop.Secret.Item", "GetSecret")) return getSecret(m);
    return 0;
  }

  // Records the attributes, then sorts the matching items into unlocked and locked. Both service
  // and account must be equal, which keeps the "other" items of the tables out of the result.
  int search(sd_bus_message* m) {
    sd_bus_message_enter_container(m, 'a', "{ss}");
    const char *k = nullptr, *v = nullptr;
    while (sd_bus_message_read(m, "{ss}", &k, &v) > 0) counts_.searched[k] = v;
    std::vector<std::string> unlocked, locked;
    for (size_t i = 0; i < items_.size(); i++) {
      const FakeItem& it = items_[i];
      if (it.service == counts_.searched["service"] && it.account == counts_.searched["account"]) {
        (it.locked ? locked : unlocked).push_back(itemPath(i));
      }
    }
    // The client reads the unlocked list first, so the order of the two matters. SearchItems has
    // no path after the lists, hence the null.
    return replyPaths(m, {unlocked, locked}, nullptr);
  }

  int unlock(sd_bus_message* m) {
    std::vector<std::string> asked;
    sd_bus_message_enter_container(m, 'a', "o");
    const char* p = nullptr;
    while (sd_bus_message_read(m, "o", &p) > 0) asked.emplace_back(p);
    // Without a prompt the items are unlocked on the spot, and the paths asked for come back with
    // "/", which stands for no prompt.
    if (prompting_ == Prompting::None) {
      unlockAll();
      return replyPaths(m, {asked}, "/");
    }
    // The outer braces hold one empty list: the client reads an array before the prompt's path
    // even when nothing is unlocked yet.
    return replyPaths(m, {{}}, "/org/freedesktop/secrets/prompt/u1");
  }

  // Answers the method call first and completes the prompt with a separate signal, so the client
  // has to keep handling messages after Prompt returns. With Never the signal is left out and the
  // client's wait runs on.
  int prompt(sd_bus_message* m) {
    counts_.prompts++;
    sd_bus_reply_method_return(m, "");
    if (prompting_ == Prompting::Never) return 1;
    if (prompting_ == Prompting::Forged && forger_) {
      // Another peer says "dismissed" to the caller alone, before the
      // service completes the prompt.
      std::string caller = sd_bus_message_get_sender(m);
      std::string path = sd_bus_message_get_path(m);
      forger_->With([&](sd_bus* bus) {
        sd_bus_message* sig = nullptr;
        sd_bus_message_new_signal(bus, &sig, path.c_str(), "org.freedesktop.Secret.Prompt", "Completed");
        // Addressed to the caller's unique name, so the signal reaches it without depending on the
        // client's match rules at the bus.
        sd_bus_message_set_destination(sig, caller.c_str());
        // The 1 says dismissed; the 0 is the number of paths in the array, so none follow. If the
        // client believed this signal, the lookup would end as dismissed.
        sd_bus_message_append(sig, "bv", 1, "ao", 0);
        sd_bus_send(bus, sig, nullptr);
        sd_bus_message_unref(sig);
        // A round trip to the bus on the forger's own connection. Messages of one connection are
        // handled in order, so once GetId is answered the forged signal has been passed on, ahead
        // of the real one sent below.
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, nullptr, "");
      });
    }
    sd_bus_message* sig = nullptr;
    sd_bus_message_new_signal(sd_bus_message_get_bus(m), &sig, sd_bus_message_get_path(m),
                              "org.freedesktop.Secret.Prompt", "Completed");
    sd_bus_message_append(sig, "b", prompting_ == Prompting::Dismiss);
    if (prompting_ == Prompting::OddResult) {
      // A string where a list of paths belongs. Nothing is unlocked here, and the client is
      // expected to report that nothing is stored.
      sd_bus_message_append(sig, "v", "s", "odd");
    } else {
      std::vector<std::string> paths;
      // A dismissed prompt keeps paths empty and the items locked.
      if (prompting_ == Prompting::Complete || prompting_ == Prompting::Forged) paths = unlockAll();
      sd_bus_message_open_container(sig, 'v', "ao");
      sd_bus_message_open_container(sig, 'a', "o");
      for (const auto& path : paths) sd_bus_message_append(sig, "o", path.c_str());
      sd_bus_message_close_container(sig);
      sd_bus_message_close_container(sig);
    }
    // With a null bus, sd-bus sends on the connection that the message was created for.
    sd_bus_send(nullptr, sig, nullptr);
    sd_bus_message_unref(sig);
    return 1;
  }

  int getSecret(sd_bus_message* m) {
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    std::string path = sd_bus_message_get_path(m);
    for (size_t i = 0; i < items_.size(); i++) {
      if (itemPath(i) != path) continue;
      // Reading an item that is still locked fails as in the failRead case, so a client that
      // skipped the unlocking would be noticed.
      if (items_[i].locked || items_[i].failRead) {
        sd_bus_reply_method_errorf(m, "org.freedesktop.Secret.Error.IsLocked", "locked");
        return 1;
      }
      sd_bus_message* reply = nullptr;
      sd_bus_message_new_method_return(m, &reply);
      sd_bus_message_open_container(reply, 'r', "oayays");
      sd_bus_message_append(reply, "o", session);
      sd_bus_message_append_array(reply, 'y', "", 0);
      // Sent with its length, so a secret may hold any bytes; the "bytes kept" case relies on this
      // for its spaces and newline.
      sd_bus_message_append_array(reply, 'y', items_[i].secret.data(), items_[i].secret.size());
      sd_bus_message_append(reply, "s", "text/plain");
      sd_bus_message_close_container(reply);
      sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return 1;
    }
    return 0;
  }

  // Unlocks all items but returns only the paths that were locked and belong to the service
  // searched for. The path has to be noted before the flag is cleared.
  std::vector<std::string> unlockAll() {
    std::vector<std::string> paths;
    for (size_t i = 0; i < items_.size(); i++) {
      if (items_[i].locked && items_[i].service == counts_.searched["service"]) paths.push_back(itemPath(i));
      items_[i].locked = false;
    }
    return paths;
  }

  // Replies with lists of paths, then a path when one is given.
  static int replyPaths(sd_bus_message* m, const std::vector<std::vector<std::string>>& lists, const char* path) {
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    for (const auto& list : lists) {
      sd_bus_message_open_container(reply, 'a', "o");
      for (const auto& p : list) sd_bus_message_append(reply, "o", p.c_str());
      sd_bus_message_close_container(reply);
    }
    if (path) sd_bus_message_append(reply, "o", path);
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }

  std::mutex mu_;
  std::vector<FakeItem> items_;  // guarded by mu_
  Prompting prompting_;
  Counts counts_;  // guarded by mu_
  std::unique_ptr<base::BusPeer> forger_;  // outlives peer_, whose thread uses it
  // Declared last so that it is destroyed first, while the mutex, the items and the counts that
  // its handler uses still exist.
  std::unique_ptr<base::BusPeer> peer_;
};

// The session bus variables and the default store for one test, restored at
// the end.
class Env {
 public:
  // vars_ is built before the body runs, so the new variables are in force when the store is
  // reset.
  Env(const char* address, const std::string& runtimeDir) : vars_(address, runtimeDir) {
    SetStore(nullptr);  // the default store: a Freedesktop on the session bus
  }
  // The body runs before vars_ is destroyed, so the store is reset first and the old variables
  // come back after it.
  ~Env() { SetStore(nullptr); }

 private:
  base::SessionEnv vars_;
};

class FreedesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = base::SessionBus::Start();
    // A fatal failure in SetUp makes gtest skip the test's body, so the tests can use bus_ without
    // checking it.
    ASSERT_TRUE(b) << b.error().Text();
    bus_ = std::move(*b);
  }
  std::unique_ptr<base::SessionBus> bus_;
};

TEST_F(FreedesktopTest, Lookup) {
  // One byte over the limit, 65537 bytes, the smallest value that must be refused.
  const std::string big(kMaxSecretFile + 1, 'k');
  struct Case {
    const char* name;
    std::vector<FakeItem> items;
    Prompting prompting;
    std::string want;  // the secret, or the error's text
    bool ok;
    // How often Prompt must have been called: 0 where an unlocked item matches, nothing matches or
    // Unlock needs no prompt.
    int prompts;
  };
  // Unlocked items are paired with Prompting::Never, so a needless prompt would not be completed
  // by the fake and would also show in the count.
  const Case cases[] = {
      {"unlocked", {{"svc", "acct", "s3cret"}, {"svc", "other", "no"}}, Prompting::Never, "s3cret", true, 0},
      {"first of two", {{"svc", "acct", "one"}, {"svc", "acct", "two"}}, Prompting::Never, "one", true, 0},
      {"bytes kept", {{"svc", "acct", " a b\n"}}, Prompting::Never, " a b\n", true, 0},
      {"nothing stored",
       {{"svc", "other", "x"}},
       Prompting::Never,
       "secret_keyring: nothing is stored for service \"svc\", account \"acct\"",
       false,
       0},
      {"locked, no prompt", {{"svc", "acct", "opened", true}}, Prompting::None, "opened", true, 0},
      {"locked, prompt completes", {{"svc", "acct", "prompted", true}}, Prompting::Complete, "prompted", true, 1},
      {"locked, another peer forges the prompt's end",
       {{"svc", "acct", "prompted", true}},
       Prompting::Forged,
       "prompted",
       true,
       1},
      {"locked, prompt dismissed",
       {{"svc", "acct", "x", true}},
       Prompting::Dismiss,
       "secret_keyring: service \"svc\", account \"acct\": the keyring is locked, and unlocking it was dismissed",
       false,
       1},
      {"locked, odd prompt result",
       {{"svc", "acct", "x", true}},
       Prompting::OddResult,
       "secret_keyring: nothing is stored for service \"svc\", account \"acct\"",
       false,
       1},
      {"read fails",
       {{"svc", "acct", "x", false, true}},
       Prompting::Never,
       "secret_keyring: service \"svc\", account \"acct\": the Secret Service: org.freedesktop.Secret.Error.IsLocked",
       false,
       0},
      {"too big",
       {{"svc", "acct", big}},
       Prompting::Never,
       "secret_keyring: service \"svc\", account \"acct\": the Secret Service: the secret is over 65536 bytes",
       false,
       0},
  };
  Env env(bus_->Address().c_str(), bus_->RuntimeDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the counts start at 0 and items unlocked by one case are not
    // carried into the next.
    FakeSecrets fake(bus_->Address(), c.items, c.prompting);
    auto got = Lookup("svc/acct");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
    auto n = fake.counts();
    // Shows that "svc/acct" was split at the slash into the two attributes, and that no others
    // were sent.
    EXPECT_EQ(n.searched, (std::map<std::string, std::string>{{"service", "svc"}, {"account", "acct"}}));
    EXPECT_EQ(n.prompts, c.prompts);
    EXPECT_EQ(n.closed, n.opened);  // every session opened is closed
    // The algorithm is recorded only by OpenSession, and cases that end before the read open no
    // session.
    if (n.opened > 0) {
      EXPECT_EQ(n.algorithm, "plain");
    }
  }
}

TEST_F(FreedesktopTest, PromptThatNeverCompletesEndsWithTheContext) {
  FakeSecrets fake(bus_->Address(), {{"svc", "acct", "x", true}}, Prompting::Never);
  Freedesktop fd(bus_->Address());
  // The prompt's own limit is 120 s, so an end after 200 ms can only come from the context's
  // deadline. The text expected is the prompt's own, not the context's error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto got = fd.Get(ctx, "svc", "acct");
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the keyring was not unlocked in time");

  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  // ctx2 has no deadline, so only the cancellation after 100 ms ends this wait early; the client
  // sees it at its next slice. The jthread joins when it is destroyed, so the captured cancel2
  // outlives its use.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel2();
  });
  // The first Get left the item locked, so this one goes through Unlock and a prompt again.
  got = fd.Get(ctx2, "svc", "acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the Secret Service: context canceled");
}

TEST_F(FreedesktopTest, NoServiceOnTheBus) {
  // The bus runs but no fake is started, so connecting succeeds and the first call fails because
  // nobody owns the service's name.
  Env env(bus_->Address().c_str(), bus_->RuntimeDir());
  auto got = Lookup("svc/acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "secret_keyring: no keyring: the Secret Service is not running; use secret_file or secret_env instead");
}

TEST_F(FreedesktopTest, TheBusIsFoundInTheRuntimeFolder) {
  FakeSecrets fake(bus_->Address(), {{"svc", "acct", "found"}}, Prompting::Never);
  // With the address variable unset, the lookup has to fall back to the socket in the runtime
  // folder.
  Env env(nullptr, bus_->RuntimeDir());  // holds the socket "bus"
  auto got = Lookup("svc/acct");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "found");
}

TEST(Freedesktop, NoSessionBus) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/secret-nobus-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  {
    // The inner scope ends Env, which restores the variables, before the folder they point to is
    // removed.
    Env env(nullptr, tmpl);  // no address, no socket "bus"
    auto got = Lookup("svc/acct");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "secret_keyring: no keyring: no session bus to reach the Secret Service on; use secret_file or "
              "secret_env instead");
    auto resolved = SecretRef{.Keyring = "svc/acct"}.Resolve();
    ASSERT_FALSE(resolved);
    // Resolve passes on the lookup's error with "secret: " in front, so the two texts are compared
    // with each other instead of being spelled out twice.
    EXPECT_EQ(resolved.error().Text(), "secret: " + got.error().Text());
    // An address that leads nowhere is no session bus either.
    auto direct = Freedesktop(base::Sprintf("unix:path=%s/missing", tmpl)).Get("svc", "acct");
    ASSERT_FALSE(direct);
    EXPECT_TRUE(base::Is(direct.error(), ErrNoKeyring));
    // Called directly, Get gives the bare error; the "secret_keyring:" prefix and the advice at
    // the end come from Lookup.
    EXPECT_EQ(direct.error().Text(), "no keyring: no session bus to reach the Secret Service on");
  }
  std::filesystem::remove_all(tmpl);
}

// Tries the folders of PATH in order. An unset or empty PATH finds nothing.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    // With "/bin:/usr/bin", the first pass tries "/bin" and leaves "/usr/bin"; the second finds no
    // colon, tries the rest and ends the loop.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return false;
}

// One real round trip: gnome-keyring's Secret Service, unlocked with a
// password on its standard input; secret-tool stores, Lookup reads.
TEST_F(FreedesktopTest, GnomeKeyringRoundTrip) {
  // A missing program fails the test instead of skipping it, so a machine without the tools cannot
  // pass unnoticed.
  for (const char* program : {"gnome-keyring-daemon", "secret-tool"}) {
    ASSERT_TRUE(onPath(program)) << program
                                 << " is not installed: scripts/setup installs gnome-keyring and libsecret-tools";
  }
  auto daemon =
      bus_->Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "test-password");
  ASSERT_TRUE(daemon) << daemon.error().Text();
  // WaitForName returns an error, so false means that the name appeared. Storing before that point
  // could find no service to talk to.
  ASSERT_FALSE(bus_->WaitForName("org.freedesktop.secrets", 10s));
  auto stored =
      bus_->Run({"secret-tool", "store", "--label=vantrel test", "service", "vantrel-test", "account", "alice"},
                "s3cr3t value", 10s);
  ASSERT_TRUE(stored) << stored.error().Text();
  // Checked apart from stored itself: a program that ran and then failed still gives a result,
  // with a nonzero status.
  ASSERT_EQ(stored->status, 0);

  Freedesktop fd(bus_->Address());
  auto got = fd.Get("vantrel-test", "alice");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "s3cr3t value");
  // The same object is used again: each Get connects anew, and an account that was not stored must
  // give ErrNotFound, not the secret stored for alice.
  auto missing = fd.Get("vantrel-test", "bob");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

}  // namespace
}  // namespace vantrel::secret
