// The store over real files: which index is held, the cache, the record of
// stopped packages and the short reasons.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/readfile.h"
#include "internal/signing/revocation/store.h"
#include "internal/signing/revocation/testindex.h"
#include "internal/signing/testkeys.h"

namespace vantrel::revocation {
namespace {

using signing::testing::Keys;
using testing::body;
using testing::sign;

// Has no versions field, so it covers every version of the module.
const std::string kRevokes = "  - module: acme/weather\n    reason: security\n    text: Leaks the key\n";

// A temporary folder for each test, plus the lines the store logs. The folder dir is not created
// here, so a test can see the store make it. The log callback points into the fixture, which must
// therefore outlive its stores.
struct fixture {
  std::string root, dir;
  std::vector<std::string> logged;

  fixture() {
    root = (std::filesystem::temp_directory_path() / "vantrel-revocation-XXXXXX").string();
    // mkdtemp replaces the X's inside root itself, so dir has to be built after this call.
    EXPECT_NE(::mkdtemp(root.data()), nullptr);
    dir = root + "/revocations";
  }
  ~fixture() { std::filesystem::remove_all(root); }

  std::shared_ptr<Store> open(std::string_view builtin) {
    return Store::Open(dir, builtin, Keys::Get().v, [this](std::string_view l) { logged.emplace_back(l); });
  }
  void write(const std::string& name, std::string_view data) {
    std::filesystem::create_directories(dir);
    // The unnamed stream closes at the end of the statement, so the data is in the file before a
    // store opens it.
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
  }
  std::string read(const std::string& name) const { return base::ReadFile(dir + "/" + name).value_or("(none)"); }
  // Names of leftover temporary files.
  std::vector<std::string> temporaries() const {
    // Recognises a temporary file by its leading dot. The folder must exist, or the iterator
    // throws.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }
};

std::string signedIndex(int64_t seq, std::string_view entries = "") { return sign(Keys::Get().revocation, body(seq, entries)); }

// Sets only the id and version, leaving the signer at its default, so a test's match comes through
// the module selector.
Package weather(std::string version = "1.0.0") {
  Package p;
  p.Manifest.ID = "acme/weather";
  p.Manifest.Version = std::move(version);
  return p;
}

TEST(Store, BuiltInAgainstTheCache) {
  {
    fixture f;
    // Both indexes have sequence 5 but only the cached one has an entry, so the empty list below
    // shows which one was taken.
    f.write("index", signedIndex(5, kRevokes));
    auto s = f.open(signedIndex(5));
    EXPECT_EQ(s->Held()->Sequence, 5);
    EXPECT_TRUE(s->Held()->Revocations.empty()) << "the cache of the same sequence is ignored";
    EXPECT_TRUE(f.logged.empty());
  }
  {
    fixture f;
    f.write("index", signedIndex(6));
    auto s = f.open(signedIndex(5));
    EXPECT_EQ(s->Held()->Sequence, 6);
    EXPECT_TRUE(f.logged.empty());
  }
  {
    fixture f;
    // The added YAML comment would be harmless in the body, but it comes after signing, so the
    // signature is what fails.
    std::string tampered = signedIndex(6) + "# more\n";
    f.write("index", tampered);
    auto s = f.open(signedIndex(5));
    EXPECT_EQ(s->Held()->Sequence, 5);
    EXPECT_EQ(f.logged, std::vector<std::string>{"revocation list cache ignored: its signature doesn't verify"});
    EXPECT_EQ(f.read("index"), tampered) << "a refused cache is left as it is";
  }
  {
    fixture f;
    // Nothing is held and nothing is logged: a built-in text that does not verify is passed over
    // silently.
    auto s = f.open("not an index");
    EXPECT_EQ(s->Held()->Sequence, 0);
    EXPECT_TRUE(s->Held()->Revocations.empty());
    EXPECT_TRUE(f.logged.empty());
    // Sequence 0 equals that of the zero index, so this succeeds only because the store knows it
    // holds nothing.
    auto held = s->Add(signedIndex(0));
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_TRUE(*held) << "with nothing held, any verified index is taken";
  }
}

TEST(Store, AddHoldsOnlyNewer) {
  fixture f;
  std::string builtin = signedIndex(5);
  auto s = f.open(builtin);
  auto same = s->Add(builtin);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_FALSE(*same);
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/index")) << "the held text is not written again";

  // The extra bytes are added before signing here, so the index verifies and is refused for its
  // equal sequence alone.
  auto other = s->Add(sign(Keys::Get().revocation, body(5) + "# other bytes\n"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "it is older than the list held (5)");
  EXPECT_EQ(Refusal(other.error()), "it is older than the list held (5)");
  auto older = s->Add(signedIndex(4));
  ASSERT_FALSE(older);
  EXPECT_TRUE(base::Is(older.error(), ErrOlder));

  // Sequence 6 would be new enough, but the space added after signing makes Verify fail before any
  // sequence is compared.
  auto bad = s->Add(signedIndex(6) + " ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Refusal(bad.error()), "its signature doesn't verify");
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/index")) << "a refused index writes nothing";

  std::string six = signedIndex(6, kRevokes);
  auto newer = s->Add(six);
  ASSERT_TRUE(newer) << newer.error().Text();
  EXPECT_TRUE(*newer);
  EXPECT_EQ(s->Held()->Sequence, 6);
  EXPECT_EQ(f.read("index"), six);
  struct stat st{};
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  // The fixture did not create this folder, so the mode is the one the store gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((f.dir + "/index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.temporaries().empty());

  // A later store starts from the cache.
  auto again = Store::Open(f.dir, builtin, Keys::Get().v, nullptr);
  // The built-in index passed in is still 5, so 6 can only have come from the cache file. The null
  // log is replaced inside Open.
  EXPECT_EQ(again->Held()->Sequence, 6);
}

// Hands out one text.
struct fixedFetcher : Fetcher {
  // Holds a result rather than a string, so the same fetcher can also hand out a failure.
  base::Result<std::string> text;
  explicit fixedFetcher(base::Result<std::string> t) : text(std::move(t)) {}
  base::Result<std::string> Fetch(const base::Context&) const override { return text; }
};

TEST(Store, Fetch) {
  fixture f;
  auto s = f.open(signedIndex(5));
  auto r = s->Fetch(base::Background(), fixedFetcher(signedIndex(6)), false);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_TRUE(r.Index);
  EXPECT_EQ(r.Index->Sequence, 6);
  EXPECT_FALSE(r.Held);
  EXPECT_EQ(s->Held()->Sequence, 5) << "without keep nothing is held";
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/index"));

  // The index verified, so it is returned for the caller to look at even though the store refuses
  // to hold it.
  r = s->Fetch(base::Background(), fixedFetcher(signedIndex(4)), true);
  ASSERT_TRUE(r.Index) << "an older index comes back with the refusal";
  EXPECT_EQ(r.Index->Sequence, 4);
  EXPECT_EQ(r.Err.Text(), "it is older than the list held (5)");

  r = s->Fetch(base::Background(), fixedFetcher(signedIndex(6)), true);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_TRUE(r.Held);
  EXPECT_EQ(s->Held()->Sequence, 6);

  r = s->Fetch(base::Background(), fixedFetcher(base::Fail(NewFetchError("timed out"))), true);
  EXPECT_FALSE(r.Index);
  EXPECT_EQ(CheckFailure(r.Err), "timed out");
  // The signature is good and only the YAML is broken, so this reaches the last branch of Refusal.
  r = s->Fetch(base::Background(), fixedFetcher(sign(Keys::Get().revocation, "sequence: [\n")), true);
  EXPECT_FALSE(r.Index);
  EXPECT_EQ(CheckFailure(r.Err), "it isn't a revocation list");
  r = s->Fetch(base::Background(), fixedFetcher(signedIndex(9) + "x"), true);
  EXPECT_EQ(CheckFailure(r.Err), "its signature doesn't verify");
  // The signature itself verifies, but the key belongs to releases; the role of the key is tested
  // apart from the signature.
  r = s->Fetch(base::Background(), fixedFetcher(sign(Keys::Get().release, body(9))), true);
  EXPECT_EQ(CheckFailure(r.Err), "it was signed by a key not meant for revocation lists");
  // None of the failed fetches above moved the held index, although two of them carried sequence
  // 9.
  EXPECT_EQ(s->Held()->Sequence, 6);
}

TEST(Store, TheRecordKeepsStoppedPackages) {
  fixture f;
  std::string builtin = signedIndex(5);
  auto s = f.open(builtin);
  // An error and an index already held both become false here, so either one ends the test.
  ASSERT_TRUE(s->Add(signedIndex(6, kRevokes)).value_or(false));
  EXPECT_TRUE(s->Revoked(weather())) << "the held index revokes it";
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/revoked.yaml")) << "Revoked does not touch the record";

  auto hit = s->Check(weather());
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Text, "Leaks the key");
  ASSERT_EQ(s->Record().size(), 1u);
  EXPECT_EQ(s->Record()[0].Sequence, 6);
  EXPECT_NE(s->Record()[0].At, std::chrono::sys_seconds{});
  // The file's text is kept so that a rewrite by the second check would show, for instance through
  // a new time.
  std::string written = f.read("revoked.yaml");
  ASSERT_TRUE(s->Check(weather()));
  EXPECT_EQ(f.read("revoked.yaml"), written) << "a second check writes nothing more";
  EXPECT_EQ(s->Record().size(), 1u);
  // The record is keyed by id and version together, so another version of the same module gets its
  // own item.
  EXPECT_TRUE(s->Check(weather("2.0.0"))) << "every version is revoked";
  EXPECT_EQ(s->Record().size(), 2u);

  // The cache is lost: the built-in index (5) does not name it, but the
  // record holds it stopped.
  std::filesystem::remove(f.dir + "/index");
  // Both recorded items carry sequence 6 and the held index is now 5, so Check answers from the
  // record while Revoked, which asks the index alone, finds nothing.
  auto fallen = f.open(builtin);
  EXPECT_EQ(fallen->Held()->Sequence, 5);
  EXPECT_FALSE(fallen->Revoked(weather()));
  auto kept = fallen->Check(weather());
  ASSERT_TRUE(kept);
  // The entry is rebuilt from the record, which keeps no selector but the module id; the other
  // fields stay empty.
  EXPECT_EQ(*kept, (Entry{.Module = "acme/weather", .Reason = "security", .Text = "Leaks the key"}));
  EXPECT_EQ(fallen->Record().size(), 2u);

  // A newer index no longer names it: it is let go, the other item stays.
  ASSERT_TRUE(fallen->Add(signedIndex(7)).value_or(false));
  // The held sequence 7 is above the item's 6, so the item is dropped. Version 2.0.0 has not been
  // checked since, which is why its item remains.
  EXPECT_FALSE(fallen->Check(weather()));
  ASSERT_EQ(fallen->Record().size(), 1u);
  EXPECT_EQ(fallen->Record()[0].Version, "2.0.0");
  auto reread = ParseRecord(f.read("revoked.yaml"));
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ(*reread, fallen->Record());
  struct stat st{};
  ASSERT_EQ(::stat((f.dir + "/revoked.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.temporaries().empty());
}

TEST(Store, ARecordItIsNotWrittenStaysInMemory) {
  fixture f;
  auto s = f.open(signedIndex(5, kRevokes));
  // Made after the store was opened, so reading the record at the start found no file and logged
  // nothing. The single line expected below comes from the failed write.
  std::filesystem::create_directories(f.dir + "/revoked.yaml");  // the rename cannot replace a folder
  EXPECT_TRUE(s->Check(weather()));
  // The package stays recorded for this process although nothing reached the disk.
  EXPECT_EQ(s->Record().size(), 1u);
  EXPECT_EQ(f.logged, std::vector<std::string>{"revocation record not written: is a directory"});
  EXPECT_TRUE(f.temporaries().empty());
}

TEST(Store, ABadRecordIsLoggedOnceAndKept) {
  const std::string item = "  - id: acme/weather\n    version: 1.0.0\n    reason: security\n    text: x\n"
                           "    sequence: 6\n    revoked: 2026-12-01T10:00:00Z\n";
  std::string many = "revoked:\n";
  // One item over the limit of 10000. Each line has 98 bytes, so the text is about 980 kB, below
  // the 1048576-byte limit, and only the item count can refuse it.
  for (int i = 0; i < 10001; i++)
    many += "- {id: ab/cd, version: 1.0.0, reason: other, text: x, sequence: 1, revoked: 2026-12-01T10:00:00Z}\n";
  // In the first case "revoked: []" and its line feed make 12 bytes and the filler brings the
  // total to 1048577, one over the limit. The filler is a YAML comment, so size is the only thing
  // wrong.
  struct tc {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"too large", "revoked: []\n" + std::string(1048577 - 12, '#'), "revocation record ignored: it is too large"},
      {"an unknown key", "revoked: []\nextra: 1\n", "revocation record ignored: it isn't a revocation record"},
      {"an item's unknown key", "revoked:\n" + item + "    colour: red\n",
       "revocation record ignored: it isn't a revocation record"},
      {"10001 items", many, "revocation record ignored: it isn't a revocation record"},
      {"a reason not of the five", testing::replace("revoked:\n" + item, "security", "boredom"),
       "revocation record ignored: it isn't a revocation record"},
      {"a zero time", testing::replace("revoked:\n" + item, "2026-12-01T10:00:00Z", "1970-01-01T00:00:00Z"),
       "revocation record ignored: it isn't a revocation record"},
      {"not YAML", "revoked: [\n", "revocation record ignored: it isn't a revocation record"},
      {"an alias", "revoked: &a []\nx: *a\n", "revocation record ignored: it isn't a revocation record"},
  };
  // Each case has its own fixture, so the log must hold exactly one line.
  for (const tc& c : cases) {
    fixture f;
    f.write("revoked.yaml", c.text);
    auto s = f.open(signedIndex(5));
    EXPECT_TRUE(s->Record().empty()) << c.name;
    EXPECT_EQ(f.logged, std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(f.read("revoked.yaml"), c.text) << c.name << ": the file is left as it was";
  }
  // The item the cases above altered loads when left unchanged, which shows that the alteration
  // was what got them refused.
  fixture f;
  f.write("revoked.yaml", "revoked:\n" + item);
  auto s = f.open(signedIndex(5));
  EXPECT_TRUE(f.logged.empty());
  ASSERT_EQ(s->Record().size(), 1u);
  EXPECT_EQ(s->Record()[0].At, std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)) +
                                   std::chrono::hours(10));
}

// A FIFO (or a folder) at either file is refused with the store's read
// error, without waiting for a writer.
TEST(Store, NoRegularFileIsRefusedAndNeverWaitedFor) {
  for (const std::string name : {"index", "revoked.yaml"}) {
    for (bool fifo : {true, false}) {
      fixture f;
      std::filesystem::create_directories(f.dir);
      const std::string path = f.dir + "/" + name;
      // The loop makes a FIFO or a folder in place of the file.
      ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
      std::atomic<bool> opened = false;
      std::shared_ptr<Store> s;
      // The open runs on its own thread so that a blocking read shows as a failed expectation and
      // does not hang the test.
      std::thread t([&] {
        s = f.open(signedIndex(5));
        opened = true;
      });
      // Waits at most 200 times 25 ms, about five seconds, and stops as soon as the open returns.
      for (int i = 0; i < 200 && !opened; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (!opened && fifo) {
        // Let the blocked reader go, so the test ends with its failure.
        int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK this open fails instead of waiting when no reader is there, so w may be
        // negative.
        if (w >= 0) ::close(w);
      }
      // The pointer s is written by the thread without a lock and may be read only after this
      // join.
      t.join();
      EXPECT_TRUE(opened.load()) << name << ": the open waited for a writer";
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Held()->Sequence, 5) << name;
      std::string what = name == "index" ? "revocation list cache ignored: " : "revocation record ignored: ";
      // The path stays in the message because the text begins with none of the operation words
      // that cause looks for.
      EXPECT_EQ(f.logged, std::vector<std::string>{what + path + " is not a regular file"}) << name;
    }
  }
}

// Module threads check while newer indexes arrive: the held sequence never
// goes back, and the record ends as the last index says.
TEST(Store, ChecksWhileIndexesArrive) {
  fixture f;
  auto s = f.open(signedIndex(1, kRevokes));
  std::vector<std::string> texts;
  // Even sequences revoke the package and odd ones do not, so the checking threads keep adding and
  // dropping its record item. The last one, 40, revokes.
  for (int seq = 2; seq <= 40; seq++) texts.push_back(signedIndex(seq, seq % 2 == 0 ? kRevokes : ""));
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      // Each thread compares only with what it saw itself, so a lower number means the held index
      // went back.
      int64_t last = 0;
      while (!done) {
        (void)s->Check(weather());
        int64_t seq = s->Held()->Sequence;
        if (seq < last) backwards++;
        last = seq;
      }
    });
  }
  // Only this thread adds, in rising order, so every Add must report a newly held index. EXPECT
  // lets the loop go on; returning here would destroy running threads and end the program.
  for (const std::string& t : texts) EXPECT_TRUE(s->Add(t).value_or(false));
  // The checking loops end only on this flag, so it must be set before the joins.
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(s->Held()->Sequence, 40);
  // Also settles the record: if the last item seen by the threads had been dropped, this call
  // writes it again before the file is compared with memory.
  EXPECT_TRUE(s->Check(weather())) << "40 revokes it again";
  auto reread = ParseRecord(f.read("revoked.yaml"));
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ(*reread, s->Record());
  EXPECT_TRUE(f.temporaries().empty());
}

// A record without items must still be written as a document that ParseRecord accepts, since
// remember writes one when the last item is dropped.
TEST(Store, EmptyRecordRoundTrip) {
  auto text = MarshalRecord({});
  ASSERT_TRUE(text) << text.error().Text();
  auto back = ParseRecord(*text);
  ASSERT_TRUE(back) << *text << back.error().Text();
  EXPECT_TRUE(back->empty());
  // The text has a colon, quotes and a hash, which YAML would read differently if the emitter left
  // them unquoted. The time is in whole seconds, as ParseRecord requires.
  std::vector<Revoked> one = {{"acme/weather", "1.0.0", "other", "A text: with \"quotes\" # and more", 9,
                               std::chrono::sys_seconds(std::chrono::seconds(1765000000))}};
  text = MarshalRecord(one);
  ASSERT_TRUE(text);
  EXPECT_EQ(ParseRecord(*text).value_or(std::vector<Revoked>{}), one) << *text;
}

}  // namespace
}  // namespace vantrel::revocation
