/*
 * Loads and saves the small YAML files the program keeps between runs, and reads the marker that
 * names its installer. Loading goes from a bounded read through the parser to a MappingReader,
 * whose gathered errors come out of Finish; a missing file gives defaults instead of an error.
 * Saving builds the document in an Emitter and passes the finished text to replacePrivate, so a
 * failure to build it leaves the old file alone. Cleaning up of values happens on one side only:
 * windows are corrected on loading, lists of names are sorted and thinned on saving.
 */
#include "internal/kernel/state.h"

#include <algorithm>
#include <set>

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "base/readfile.h"

namespace vantrel::kernel {

namespace {

// The document of a lenient state file: null when the file is missing.
base::Result<yaml::Node> readLenient(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxStateFile);
  if (!text) {
    // A first run has no file yet; the null document makes the readers keep their default values.
    if (base::IsNotExist(text.error())) return yaml::Node::Null();
    return base::Fail(text.error());
  }
  return yaml::Parse(*text);
}

base::Error save(const std::string& path, yaml::Emitter& e) {
  auto text = e.Finish();
  if (!text) return text.error();
  return replacePrivate(path, *text);
}

}  // namespace

// The folders come first, as the write needs the target's folder to exist.
base::Error replacePrivate(const std::string& path, std::string_view bytes) {
  if (base::Error err = base::MakePrivateDirs(base::DirPath(path))) return err;
  return base::WriteFileAtomic(path, bytes, 0600, ".state-");
}

base::Result<std::string> readAtMost(const std::string& path, size_t limit) {
  return base::ReadRegularFile(path, limit);
}

base::Result<State> LoadState(const std::string& path) {
  auto doc = readLenient(path);
  if (!doc) return base::Fail(doc.error());
  State s;
  yaml::ErrorList errs;
  yaml::MappingReader r(*doc, "kernel.State", errs, yaml::MappingReader::Mode::Lenient);
  r.Read("tour_seen", s.TourSeen);
  if (base::Error err = r.Finish()) return base::Fail(err);
  return s;
}

base::Error SaveState(const std::string& path, const State& s) {
  yaml::Emitter e;
  // The known key is written from s and skipped in the loop below, so it cannot appear twice. A
  // file with tour_seen false and last_theme light, saved with true, ends up with tour_seen true
  // and last_theme light.
  e.BeginMapping().Key("tour_seen").Bool(s.TourSeen);
  // Keys this program does not know are kept as they were; a file that
  // cannot be read or parsed keeps nothing.
  if (auto doc = readLenient(path)) {
    const yaml::Node& root = doc->Resolve();
    if (root.IsMapping())
      for (const auto& [k, v] : root.Pairs())
        if (k.IsScalar() && k.value() != "tour_seen") e.Key(k.value()).Value(v);
  }
  e.EndMapping();
  return save(path, e);
}

base::Result<std::vector<std::string>> LoadSources(const std::string& path) {
  auto doc = readLenient(path);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> off;
  yaml::ErrorList errs;
  yaml::MappingReader r(*doc, "kernel.sourcesState", errs, yaml::MappingReader::Mode::Lenient);
  r.Read("turned_off", off);
  if (base::Error err = r.Finish()) return base::Fail(err);
  return off;
}

base::Error SaveSources(const std::string& path, const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  // Sorted first, because unique drops only neighbours that are equal: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  yaml::Emitter e;
  e.BeginMapping();
  // An empty list leaves the key out and the file holds just an empty mapping, which loads as an
  // empty list again.
  if (!sorted.empty()) {
    e.Key("turned_off").BeginSequence();
    for (const auto& n : sorted) e.String(n);
    e.EndSequence();
  }
  e.EndMapping();
  return save(path, e);
}

base::Result<std::vector<WindowState>> LoadWindows(const std::string& path) {
  auto doc = readLenient(path);
  if (!doc) return base::Fail(doc.error());
  yaml::ErrorList errs;
  yaml::MappingReader r(*doc, "kernel.windowsState", errs, yaml::MappingReader::Mode::Lenient);
  yaml::Node list = r.Get("windows").Resolve();
  std::vector<WindowState> out;
  // A missing key and a key with no value both mean no windows; anything else that is not a
  // sequence is an error.
  if (list.present() && !list.IsNull()) {
    if (!list.IsSequence()) {
      errs.TypeError(list, "[]kernel.WindowState");
    } else {
      for (const yaml::Node& item : list.Content()) {
        WindowState w;
        // Shares errs with r, so an item's errors come out of r.Finish below and the result of
        // wr.Finish can be dropped.
        yaml::MappingReader wr(item, "kernel.WindowState", errs, yaml::MappingReader::Mode::Lenient);
        wr.Read("lens", w.Lens);
        wr.Read("width", w.Width);
        wr.Read("height", w.Height);
        wr.Read("follows", w.Follows);
        (void)wr.Finish();
        out.push_back(std::move(w));
      }
    }
  }
  if (base::Error err = r.Finish()) return base::Fail(err);
  // Cut before follows is checked, so that a reference to a dropped window is cleared: with 16
  // kept, follows 18 becomes 0.
  if (out.size() > kMaxWindows) out.resize(kMaxWindows);
  const auto n = static_cast<int64_t>(out.size());
  for (int64_t i = 0; i < n; i++) {
    WindowState& w = out[static_cast<size_t>(i)];
    w.Width = std::clamp(w.Width, kMinWindowSide, kMaxWindowSide);
    w.Height = std::clamp(w.Height, kMinWindowSide, kMaxWindowSide);
    // Follows counts from 1 and i from 0, so i + 1 is the window's own place.
    if (w.Follows < 1 || w.Follows > n || w.Follows == i + 1) w.Follows = 0;
  }
  return out;
}

base::Error SaveWindows(const std::string& path, const std::vector<WindowState>& windows) {
  yaml::Emitter e;
  e.BeginMapping().Key("windows").BeginSequence();
  for (const auto& w : windows) {
    e.BeginMapping().Key("lens").String(w.Lens).Key("width").Int(w.Width).Key("height").Int(w.Height);
    // Zero is the value a window has when the key is absent, so it need not be written.
    if (w.Follows != 0) e.Key("follows").Int(w.Follows);
    e.EndMapping();
  }
  e.EndSequence().EndMapping();
  return save(path, e);
}

base::Result<std::vector<std::string>> LoadNoticed(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxUpdatesFile);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::vector<std::string>{};
    return base::Fail(text.error());
  }
  auto doc = yaml::Parse(*text);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> noticed;
  yaml::ErrorList errs;
  // Without the lenient mode a key other than noticed is an error.
  yaml::MappingReader r(*doc, "kernel.noticedState", errs);
  r.Read("noticed", noticed);
  if (base::Error err = r.Finish()) return base::Fail(err);
  for (const auto& v : noticed) {
    // One overlong entry refuses the whole file: 64 bytes pass, 65 do not.
    if (v.size() > kMaxVersion) return base::Fail(base::Errorf("a version over %d characters", kMaxVersion));
  }
  return noticed;
}

base::Error SaveNoticed(const std::string& path, const std::vector<std::string>& versions) {
  std::set<std::string> kept;
  // Walks from the newest end, and the limit counts distinct versions, not entries visited. The
  // set both drops repeats and gives the sorted order, which is that of text: 0.10.0 comes before
  // 0.9.0.
  for (auto it = versions.rbegin(); it != versions.rend() && kept.size() < kMaxNoticed; ++it) kept.insert(*it);
  yaml::Emitter e;
  e.BeginMapping();
  if (!kept.empty()) {
    e.Key("noticed").BeginSequence();
    for (const auto& v : kept) e.String(v);
    e.EndSequence();
  }
  e.EndMapping();
  return save(path, e);
}

std::string installerName(std::string_view text) {
  std::string_view name = base::TrimSpace(text);
  if (name.size() > 40) return "";
  for (char c : name) {
    // The cast matters where char is signed: bytes of 128 and up would be negative there and count
    // as control bytes.
    if (static_cast<unsigned char>(c) < 32 || c == 127) return "";
  }
  return std::string(name);
}

// Tries the places in order, and the first file that can be read decides, even when its text gives
// an empty name.
std::string InstalledBy(std::string_view executable) {
  std::string dir = base::DirPath(executable);
  std::vector<std::string> candidates = {
      base::JoinPath({dir, "installed-by"}),
      base::JoinPath({dir, "..", "share", "vantrel", "installed-by"}),
  };
  // For /usr/lib/vantrel/vantrel the second place is under /usr/lib/share, so this third one is
  // needed to reach /usr/share.
  if (base::BasePath(dir) == "vantrel" && base::BasePath(base::DirPath(dir)) == "lib") {
    candidates.push_back(base::JoinPath({dir, "..", "..", "share", "vantrel", "installed-by"}));
  }
  for (const auto& c : candidates) {
    // Two bytes more than a name may have leave room for a line ending; a longer file fails to
    // read and the next place is tried.
    if (auto text = readAtMost(c, 42)) return installerName(*text);
  }
  return "";
}

}  // namespace vantrel::kernel
