// The revocation store: the held index, its cache file and the record of
// stopped packages.
#include "internal/signing/revocation/store.h"

#include <unistd.h>

#include <algorithm>

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/readfile.h"
#include "base/syserr.h"
#include "base/timefmt.h"
#include "base/yaml.h"
#include "internal/signing/revocation/rules.h"
#include "sdk/manifest/names.h"
#include "sdk/manifest/strict.h"

namespace vantrel::revocation {

const base::Error ErrOlder = base::New("it is older than the list held");
const base::Error ErrNotRecord = base::New("it isn't a revocation record");
const base::Error ErrRecordTooLarge = base::New("it is too large");

namespace {

constexpr size_t kMaxRecord = 1048576;
constexpr size_t kMaxRecordItems = 10000;

// A file's failure by its cause alone ("permission denied"), else the text.
std::string cause(const base::Error& err) {
  // The errno text leaves the path out of the log line.
  if (const auto* f = base::As<base::FileError>(err); f != nullptr && f->Errno != 0) return base::ErrnoText(f->Errno);
  // "<operation> <path>: <cause>" from the file helpers.
  const std::string& t = err.Text();
  // The text after the last ": " is kept, so "open /a/b: permission denied" becomes "permission
  // denied". A message that begins with none of these words is returned whole, path included.
  for (std::string_view op : {"open ", "read ", "write ", "rename ", "mkdir ", "sync ", "fsync ", "close ", "chmod "}) {
    if (t.starts_with(op)) {
      size_t colon = t.rfind(": ");
      if (colon != std::string::npos) return t.substr(colon + 2);
    }
  }
  return t;
}

// A file of the store read only when it is a regular file: the open never
// blocks on a FIFO. At most limit + 1 bytes, as ReadFile reads.
base::Result<std::string> readStored(const std::string& path, size_t limit) {
  auto fd = base::OpenRegularFile(path, 0);
  if (!fd) return base::Fail(fd.error());
  // One byte past the limit is enough for readRecord to tell an over-long file from one that just
  // fits.
  auto text = base::ReadAll(*fd, path, limit);
  ::close(*fd);
  return text;
}

// Stands in while no index is held, so idx_ is never null after Open and callers of Held can use
// the pointer without a test. Whether an index is really held is told by holding_, not by this
// value.
const std::shared_ptr<const Index>& zeroIndex() {
  static const std::shared_ptr<const Index> zero = std::make_shared<const Index>();
  return zero;
}

// The size, syntax and document-count failures share one error, so a damaged record gives the same
// short reason whatever broke it.
const manifest::DocumentRules kRecordRules{
    .name = "revocation record",
    .whole = "the revocation record",
    .maxBytes = kMaxRecord,
    .tooLarge = ErrNotRecord,
    .notYAML = ErrNotRecord,
    .manyDocuments = ErrNotRecord,
    .titleNulls = true,
    .wholeOnNodeProblems = true,
};

}  // namespace

// ---- revoked.yaml ----

base::Result<std::string> MarshalRecord(const std::vector<Revoked>& record) {
  // ParseRecord refuses a key it does not know, so a key added here needs its reader there. Times
  // are held in seconds and scaled to nanoseconds for the formatter.
  yaml::Emitter e;
  e.BeginMapping().Key("revoked").BeginSequence();
  for (const Revoked& r : record) {
    e.BeginMapping()
        .Key("id").String(r.ID)
        .Key("version").String(r.Version)
        .Key("reason").String(r.Reason)
        .Key("text").String(r.Text)
        .Key("sequence").Int(r.Sequence)
        .Key("revoked").String(base::FormatRFC3339(int64_t(r.At.time_since_epoch().count()) * 1'000'000'000))
        .EndMapping();
  }
  e.EndSequence().EndMapping();
  return e.Finish();
}

base::Result<std::vector<Revoked>> ParseRecord(std::string_view text) {
  if (text.size() > kMaxRecord) return base::Fail(ErrNotRecord);
  manifest::StrictReader r(kRecordRules);
  auto root = r.Document(text);
  if (!root) return base::Fail(ErrNotRecord);
  using Field = manifest::StrictReader::Field;
  using yaml::Node;
  // Items gather in a local list that is returned only after the whole document has passed; one
  // bad item therefore discards them all.
  std::vector<Revoked> out;
  const Field top[] = {
      {"revoked",
       [&](const Node& v, const std::string& p) {
         return r.List(v, p, kMaxRecordItems, [&](const Node& item, const std::string& ip) {
           Revoked x;
           std::string at;
           auto str = [&](std::string& s) -> manifest::StrictReader::Step {
             return [&r, &s](const Node& n, const std::string& np) { return r.Text(n, np, s); };
           };
           const Field t[] = {
               {"id", str(x.ID), true},
               {"version", str(x.Version), true},
               {"reason", str(x.Reason), true},
               {"text", str(x.Text), true},
               {"sequence", [&](const Node& n, const std::string& np) { return r.Integer(n, np, x.Sequence, kMaxSequence); },
                true},
               {"revoked", str(at), true},
           };
           if (base::Error err = r.Mapping(item, ip, t)) return err;
           auto when = base::ParseRFC3339(at);
           // The parsed time is in nanoseconds. Zero and fractions of a second are refused,
           // because At holds whole seconds and a time such as 10:00:00.5 would not survive being
           // written back.
           if (!when || *when == 0 || *when % 1'000'000'000 != 0) return ErrNotRecord;
           x.At = std::chrono::sys_seconds(std::chrono::seconds(*when / 1'000'000'000));
           // Check compares ID and Version with installed packages and hands Reason and Text back
           // as an Entry, so values from disk must pass these rules before they are kept.
           if (!manifest::ValidID(x.ID) || !manifest::ValidVersion(x.Version) || !ValidReason(x.Reason) ||
               !validText(x.Text, 200))
             return ErrNotRecord;
           out.push_back(std::move(x));
           return base::Error();
         });
       },
       true},
  };
  if (r.Mapping(*root, "", top)) return base::Fail(ErrNotRecord);
  return out;
}

// ---- the store ----

std::shared_ptr<Store> Store::Open(std::string dir, std::string_view builtin, signing::Verifier v, Log log,
                                   Clock now) {
  // The constructor is private, which rules out make_shared. No lock is taken in Open or the two
  // read methods, because no other thread can have the store yet.
  std::shared_ptr<Store> s(new Store());
  s->dir_ = std::move(dir);
  s->v_ = std::move(v);
  s->log_ = log ? std::move(log) : Log([](std::string_view) {});
  s->now_ = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });
  s->idx_ = zeroIndex();
  // The built-in index comes before the cache because readCache compares against it. One that
  // fails to verify is passed over without a log line and leaves holding_ false.
  if (auto x = Verify(builtin, s->v_)) {
    s->idx_ = std::make_shared<const Index>(std::move(*x));
    s->file_ = std::string(builtin);
    s->holding_ = true;
  }
  s->readCache();
  s->readRecord();
  return s;
}

// Takes the cached text only when it verifies and its sequence is higher than the built-in one's.
// A refused cache file stays on disk unchanged.
void Store::readCache() {
  auto text = readStored(dir_ + "/index", kMaxIndex);
  if (!text) {
    // A missing file is normal before the first Add or kept Fetch, so it is not logged.
    if (!base::IsNotExist(text.error())) log_(base::Sprintf("revocation list cache ignored: %s", cause(text.error())));
    return;
  }
  auto x = Verify(*text, v_);
  if (!x) {
    log_(base::Sprintf("revocation list cache ignored: %s", x.error().Text()));
    return;
  }
  // Without the holding_ test, a verified cache of sequence 0 would lose to the zero index, which
  // has sequence 0 too.
  if (holding_ && idx_->Sequence >= x->Sequence) return;
  idx_ = std::make_shared<const Index>(std::move(*x));
  file_ = std::move(*text);
  holding_ = true;
}

void Store::readRecord() {
  auto text = readStored(dir_ + "/revoked.yaml", kMaxRecord);
  if (!text) {
    if (!base::IsNotExist(text.error())) log_(base::Sprintf("revocation record ignored: %s", cause(text.error())));
    return;
  }
  // Tested before ParseRecord, which would report the same text as no record at all instead of as
  // too large.
  if (text->size() > kMaxRecord) {
    log_(base::Sprintf("revocation record ignored: %s", ErrRecordTooLarge.Text()));
    return;
  }
  auto rec = ParseRecord(*text);
  if (!rec) {
    log_(base::Sprintf("revocation record ignored: %s", rec.error().Text()));
    return;
  }
  record_ = std::move(*rec);
}

// The lock covers only the copy of the pointer. A caller keeps its index alive and unchanged even
// when hold puts a newer one in place.
std::shared_ptr<const Index> Store::Held() const {
  std::lock_guard g(mu_);
  return idx_;
}

std::vector<Revoked> Store::Record() const {
  std::lock_guard g(mu_);
  return record_;
}

std::optional<Entry> Store::Revoked(const Package& p) const { return Held()->Revoked(p); }

// Expects idx to be the verified form of text. The sequence is compared under the lock, because
// another thread may have stored a newer index during verification. With 5 held, the same bytes
// give false, other bytes of sequence 5 or lower give ErrOlder, and 6 is written and held.
base::Result<bool> Store::hold(std::string_view text, std::shared_ptr<const Index> idx) {
  std::lock_guard g(mu_);
  if (holding_ && file_ == text) return false;
  if (holding_ && idx_->Sequence >= idx->Sequence) return base::Fail(base::Errorf("%w (%d)", ErrOlder, idx_->Sequence));
  // The file is written before the members change, so a failed write leaves the old index held in
  // memory.
  if (base::Error err = base::MakePrivateDirs(dir_)) return base::Fail(err);
  if (base::Error err = base::WriteFileAtomic(dir_ + "/index", text, 0600)) return base::Fail(err);
  idx_ = std::move(idx);
  file_ = std::string(text);
  holding_ = true;
  return true;
}

base::Result<bool> Store::Add(std::string_view text) {
  auto x = Verify(text, v_);
  if (!x) return base::Fail(x.error());
  return hold(text, std::make_shared<const Index>(std::move(*x)));
}

// Err and Index can both be set: when hold refuses a verified index, the caller still gets it
// along with the reason. Fetching and verifying run before hold takes the lock, so a slow network
// does not stall Check.
Store::Fetched Store::Fetch(const base::Context& ctx, const Fetcher& f, bool keep) {
  auto text = f.Fetch(ctx);
  if (!text) return {nullptr, false, text.error()};
  auto x = Verify(*text, v_);
  if (!x) return {nullptr, false, x.error()};
  auto idx = std::make_shared<const Index>(std::move(*x));
  if (!keep) return {idx, false, {}};
  auto held = hold(*text, idx);
  if (!held) return {idx, false, held.error()};
  return {idx, *held, {}};
}

// The caller holds mu_. Memory changes first here, the reverse of hold: if the write fails, the
// failure is only logged and the new record still counts for this process.
void Store::remember(std::vector<revocation::Revoked> next) {
  record_ = std::move(next);
  auto text = MarshalRecord(record_);
  base::Error err = text ? base::Error() : text.error();
  if (!err) {
    err = base::MakePrivateDirs(dir_);
    if (!err) err = base::WriteFileAtomic(dir_ + "/revoked.yaml", *text, 0600);
  }
  if (err) log_(base::Sprintf("revocation record not written: %s", cause(err)));
}

// Uses idx_ directly, since Held would lock mu_ a second time and the mutex is not recursive.
// Matching and updating under one lock keeps two threads from recording the same package twice.
std::optional<Entry> Store::Check(const Package& p) {
  std::lock_guard g(mu_);
  auto item = std::find_if(record_.begin(), record_.end(), [&](const revocation::Revoked& r) {
    return r.ID == p.Manifest.ID && r.Version == p.Manifest.Version;
  });
  std::optional<Entry> hit = idx_->Revoked(p);
  if (hit) {
    // Only the first stop adds an item, so repeated checks of a revoked package do not rewrite the
    // file.
    if (item == record_.end()) {
      std::vector<revocation::Revoked> next = record_;
      next.push_back({p.Manifest.ID, p.Manifest.Version, hit->Reason, hit->Text, idx_->Sequence,
                      std::chrono::floor<std::chrono::seconds>(now_())});
      // This replaces record_, which makes the iterator item invalid; it must not be used
      // afterwards.
      remember(std::move(next));
    }
    return hit;
  }
  if (item == record_.end()) return std::nullopt;
  // An item recorded at sequence 6 still stops its package when the held index is 5 or 6, as after
  // a lost cache. From 7 on, an index that does not name the package releases it.
  if (item->Sequence >= idx_->Sequence) {
    Entry e;
    e.Module = item->ID;
    e.Reason = item->Reason;
    e.Text = item->Text;
    return e;
  }
  std::vector<revocation::Revoked> next;
  next.reserve(record_.size() - 1);
  for (auto it = record_.begin(); it != record_.end(); ++it)
    if (it != item) next.push_back(*it);
  remember(std::move(next));
  return std::nullopt;
}

// ---- short reasons ----

std::string Refusal(const base::Error& err) {
  // The error's own text is returned here because it carries the held sequence number; the other
  // branches return fixed texts without the reader's details.
  if (base::Is(err, ErrOlder)) return err.Text();
  if (base::Is(err, signing::ErrSignatureFails)) return signing::ErrSignatureFails.Text();
  if (base::Is(err, signing::ErrIndexWrongKey)) return signing::ErrIndexWrongKey.Text();
  return signing::ErrNotIndex.Text();
}

std::string CheckFailure(const base::Error& err) {
  if (const FetchError* f = base::As<FetchError>(err)) return f->Kind;
  return Refusal(err);
}

}  // namespace vantrel::revocation
