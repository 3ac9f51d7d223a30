/*
 * Turns a list of named places into YAML text and back, and keeps such a list in step with a file.
 * Reading has two stages: the tree is decoded into raw entries while type errors gather, then each
 * entry is checked and converted, and the first failure ends the read. Save, Rename and Delete
 * hand an edit to change, which locks, refreshes, runs the edit on a copy and passes that to
 * commit. The list in memory is replaced only once the write has worked, so a failed edit or write
 * leaves it as last read.
 */
#include "internal/nav/bookmarks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "base/syserr.h"
#include "base/timefmt.h"
#include "base/yaml.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/filter.h"
#include "sdk/model/record.h"

namespace vantrel::nav {

namespace {

// How long a change waits for another process's change to finish.
constexpr auto kLockWait = std::chrono::seconds(10);

// The exclusive advisory lock on a file beside the bookmarks file, held
// while the object lives.
class fileLock {
 public:
  fileLock() = default;
  // A copy would close the same descriptor twice, the second time perhaps after the number had
  // been given to another file.
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;
  ~fileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

  // On failure an opened descriptor stays in fd_ for the destructor to close. The lock belongs to
  // this one opening of the file, so two objects in the same process exclude each other as well.
  base::Error take(const std::string& path) {
    // The folder may not exist before the first save, and the lock is taken ahead of that write.
    if (base::Error err = base::MakePrivateDirs(base::DirPath(path))) return err;
    // O_CLOEXEC keeps the descriptor, and the lock with it, out of programs this process starts;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The file is left in place
    // after use: removing it would let two processes lock two different files under one name.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return base::Errorf("lock %s: %s", path, base::ErrnoText(errno));
    // The steady clock keeps the wait the same length when the system time is set.
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      // LOCK_NB makes the call return at once when the lock is held; a blocking call could wait
      // past the limit.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
      int e = errno;
      // A signal only interrupted the call, so it is tried again without a pause. Of the other
      // errors, only EWOULDBLOCK means that somebody holds the lock and waiting can help.
      if (e == EINTR) continue;
      if (e != EWOULDBLOCK) return base::Errorf("lock %s: %s", path, base::ErrnoText(e));
      if (std::chrono::steady_clock::now() >= until)
        return base::Errorf("lock %s: another process has held it for %d seconds", path,
                            int64_t(std::chrono::seconds(kLockWait).count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  // Stays -1 when take is not called, as for a list in memory, and then the destructor closes
  // nothing.
  int fd_ = -1;
};

// ---- reading ----

// The first node that carries an anchor or a tag, or is an alias: its line.
int decoratedLine(const yaml::Node& n) {
  // The result 0 means that nothing was found, so a reported line is raised to at least 1. The
  // node is tested before its children, and an alias returns here without its content being
  // walked.
  if (n.kind() == yaml::Kind::Alias || !n.anchor().empty() || n.tagged()) return std::max(n.line(), 1);
  for (const yaml::Node& c : n.Content())
    if (int line = decoratedLine(c)) return line;
  return 0;
}

// No document at all: only blank and comment lines.
bool noDocument(std::string_view text) {
  // For "# a\n\n" the first line ends at 3 and i becomes 4; the second is empty and i becomes 5,
  // the size, so the answer is true.
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    // A last line without a newline ends at the size; i then steps past it and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
    i = end + 1;
  }
  return true;
}

struct rawAnchor {
  std::string ref;
  double x = 0, y = 0;
};

// An entry's values before any check on their meaning; bookmarkOf does those checks, so that
// decoding can go on through the whole file and gather its type errors.
struct rawEntry {
  std::string name, lens, focus, span, filter, flow;
  double x = 0, y = 0, logZoom = 0;
  std::vector<rawAnchor> anchors;
  // hasEnd tells a missing end from one at the Unix epoch, which is 0 as well.
  bool live = false, apart = false, hasEnd = false;
  int64_t end = 0;  // Unix nanoseconds
};

// The nested readers report into the caller's errs, so their own Finish results are dropped;
// parseBookmarks acts on the outermost Finish.
void decodeEntry(const yaml::Node& item, rawEntry& e, yaml::ErrorList& errs) {
  yaml::MappingReader r(item, "nav.entry", errs);
  r.Read("name", e.name);
  r.Read("lens", e.lens);
  {
    yaml::MappingReader cam(r.Get("camera"), "nav.camera", errs);
    cam.Read("x", e.x);
    cam.Read("y", e.y);
    cam.Read("log_zoom", e.logZoom);
    (void)cam.Finish();
  }
  // Missing or null anchors leave the list empty; any other value that is not a sequence is a type
  // error. The number of anchors is not limited here but in bookmarkOf.
  const yaml::Node anchors = r.Get("anchors").Resolve();
  if (anchors.IsSequence()) {
    for (const yaml::Node& a : anchors.Content()) {
      rawAnchor ra;
      yaml::MappingReader ar(a, "nav.anchor", errs);
      ar.Read("ref", ra.ref);
      ar.Read("x", ra.x);
      ar.Read("y", ra.y);
      (void)ar.Finish();
      e.anchors.push_back(std::move(ra));
    }
  } else if (anchors.present() && !anchors.IsNull()) {
    errs.TypeError(anchors, "[]nav.anchor");
  }
  r.Read("focus", e.focus);
  {
    yaml::MappingReader w(r.Get("window"), "nav.window", errs);
    w.Read("live", e.live);
    w.Read("span", e.span);
    const yaml::Node end = w.Get("end").Resolve();
    if (end.present() && !end.IsNull()) {
      // Starts as a failure, so that an end which is a mapping or a sequence gets the same type
      // error as text that is not a time.
      base::Result<int64_t> t = base::Fail(base::Error());
      if (end.IsScalar()) t = base::ParseRFC3339(end.value());
      if (t) {
        e.hasEnd = true;
        e.end = *t;
      } else {
        errs.TypeError(end, "time.Time");
      }
    }
    (void)w.Finish();
  }
  r.Read("filter", e.filter);
  r.Read("apart", e.apart);
  r.Read("flow", e.flow);
  (void)r.Finish();
}

// YAML floats include .inf and .nan, so a number that decoded well still needs this test. An empty
// error means the value is good.
base::Error finiteOr(const char* what, const char* name, double v) {
  if (std::isfinite(v)) return {};
  return base::Errorf("%s: %s is not a finite number", what, name);
}

// The bookmark an entry stands for; the first failure wins.
base::Result<Bookmark> bookmarkOf(const rawEntry& e) {
  Bookmark b;
  if (base::Error err = CheckName(e.name)) return base::Fail(err);
  b.Name = e.name;
  Place& p = b.Place;
  if (e.lens.empty()) return base::Fail(base::New("a bookmark needs a lens"));
  p.Lens = e.lens;
  // The checks are listed in order and the first error is returned: with x and log_zoom both
  // infinite, the message names x.
  for (base::Error err : {finiteOr("camera", "x", e.x), finiteOr("camera", "y", e.y),
                          finiteOr("camera", "log_zoom", e.logZoom)})
    if (err) return base::Fail(err);
  p.Camera = scene::Place{{e.x, e.y}, e.logZoom};
  p.Apart = e.apart;
  if (!e.focus.empty()) {
    auto ref = parseRef(e.focus);
    if (!ref) return base::Fail(base::Errorf("focus: %w", ref.error()));
    p.Focus = std::move(*ref);
  }
  // Must come before the loop, which writes to p.Anchors by index and has room for kAnchors only.
  if (e.anchors.size() > kAnchors) return base::Fail(base::Errorf("a bookmark has at most %d anchors", kAnchors));
  for (size_t i = 0; i < e.anchors.size(); i++) {
    const rawAnchor& a = e.anchors[i];
    auto ref = parseRef(a.ref);
    if (!ref) return base::Fail(base::Errorf("anchor: %w", ref.error()));
    for (base::Error err : {finiteOr("anchor", "x", a.x), finiteOr("anchor", "y", a.y)})
      if (err) return base::Fail(err);
    p.Anchors[i] = Anchor{std::move(*ref), {a.x, a.y}};
  }
  auto span = timewin::ParseSpan(e.span);
  if (!span) return base::Fail(base::Errorf("window span: %w", span.error()));
  if (e.live) {
    // Live wins over an end given in the same entry: the end must still parse, but it is not kept,
    // and the window holds a default time instead.
    p.Window = timewin::Window{timewin::Time{}, timewin::clampSpan(*span), true};
  } else {
    if (!e.hasEnd) return base::Fail(base::New("a window is live or has an end"));
    // Where Time counts in coarser units the cast cuts toward zero: in microseconds, 1999 ns would
    // become 1.
    timewin::Time end{std::chrono::duration_cast<timewin::Time::duration>(std::chrono::nanoseconds(e.end))};
    p.Window = timewin::Window{end, timewin::clampSpan(*span), false};
  }
  if (!e.filter.empty()) {
    // Parsed only to refuse a bad filter; the place keeps the text itself, so a later save writes
    // it as it was typed.
    auto f = data::ParseFilter(e.filter);
    if (!f) return base::Fail(base::Errorf("filter: %w", f.error()));
    p.Filter = e.filter;
  }
  if (!e.flow.empty()) {
    if (base::Error err = checkFlow(e.flow)) return base::Fail(err);
    p.Flow = e.flow;
  }
  return b;
}

// ---- writing ----

yaml::Node key(const char* k) { return yaml::Node::String(k); }

// Optional keys are left out when empty or false, which reads back as the same value. Numbers that
// are not finite are refused because bookmarkOf would refuse them too, and one such entry in the
// file would stop the whole of it from loading.
base::Result<yaml::Node> entryNode(const Bookmark& b) {
  const Place& p = b.Place;
  auto notFinite = [&](const char* what) {
    return base::Fail(base::Errorf("bookmark %q: the %s is not a finite number", b.Name, what));
  };
  if (!std::isfinite(p.Camera.Center.X) || !std::isfinite(p.Camera.Center.Y) || !std::isfinite(p.Camera.LogZoom))
    return notFinite("camera");
  std::vector<std::pair<yaml::Node, yaml::Node>> m;
  m.emplace_back(key("name"), yaml::Node::String(b.Name));
  m.emplace_back(key("lens"), yaml::Node::String(p.Lens));
  m.emplace_back(key("camera"), yaml::Node::Mapping({{key("x"), yaml::Node::Float(p.Camera.Center.X)},
                                                     {key("y"), yaml::Node::Float(p.Camera.Center.Y)},
                                                     {key("log_zoom"), yaml::Node::Float(p.Camera.LogZoom)}}));
  std::vector<yaml::Node> anchors;
  for (const Anchor& a : p.Anchors) {
    // Unused slots are skipped, so gaps close on the way through the file: slots A, empty, B read
    // back as A, B, empty.
    if (a.Ref.empty()) continue;
    if (!std::isfinite(a.Offset.X) || !std::isfinite(a.Offset.Y)) return notFinite("anchor");
    anchors.push_back(yaml::Node::Mapping({{key("ref"), yaml::Node::String(a.Ref.String())},
                                           {key("x"), yaml::Node::Float(a.Offset.X)},
                                           {key("y"), yaml::Node::Float(a.Offset.Y)}}));
  }
  if (!anchors.empty()) m.emplace_back(key("anchors"), yaml::Node::Sequence(std::move(anchors)));
  if (!p.Focus.empty()) m.emplace_back(key("focus"), yaml::Node::String(p.Focus.String()));
  std::vector<std::pair<yaml::Node, yaml::Node>> w;
  if (p.Window.Live) w.emplace_back(key("live"), yaml::Node::Bool(true));
  // Held within the bounds the reader takes, so that what is written reads.
  std::string span;
  timewin::AppendSpan(span, timewin::clampSpan(p.Window.Span));
  w.emplace_back(key("span"), yaml::Node::String(std::move(span)));
  // A window that is not live always gets an end, since bookmarkOf rejects an entry with neither.
  if (!p.Window.Live) {
    std::string end;
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.Window.End.time_since_epoch()).count();
    base::AppendRFC3339(end, ns, base::TimeFraction::Nano, base::TimeZone::UTC);
    w.emplace_back(key("end"), yaml::Node::Scalar(std::move(end)));
  }
  m.emplace_back(key("window"), yaml::Node::Mapping(std::move(w)));
  if (!p.Filter.empty()) m.emplace_back(key("filter"), yaml::Node::String(p.Filter));
  if (p.Apart) m.emplace_back(key("apart"), yaml::Node::Bool(true));
  if (!p.Flow.empty()) m.emplace_back(key("flow"), yaml::Node::String(p.Flow));
  return yaml::Node::Mapping(std::move(m));
}

// Compares names exactly, byte for byte, and gives end() when there is none. The iterator is
// const, so Save and Rename, which write through theirs, search for themselves.
std::vector<Bookmark>::const_iterator findIn(const std::vector<Bookmark>& list, std::string_view name) {
  return std::find_if(list.begin(), list.end(), [&](const Bookmark& b) { return b.Name == name; });
}

}  // namespace

// ---- the document ----

base::Result<std::string> formatBookmarks(const std::vector<Bookmark>& list, std::string_view comment) {
  std::vector<yaml::Node> entries;
  entries.reserve(list.size());
  for (const Bookmark& b : list) {
    auto n = entryNode(b);
    // One entry that cannot be written fails the whole text, so commit never writes a list with
    // that entry missing.
    if (!n) return base::Fail(n.error());
    entries.push_back(std::move(*n));
  }
  // A block sequence without items has no text of its own, so an empty list is written in flow
  // style, as [].
  yaml::Style style = entries.empty() ? yaml::Style::Flow : yaml::Style::Plain;
  yaml::Node doc = yaml::Node::Mapping({{key("version"), yaml::Node::Int(kBookmarksVersion)},
                                        {key("places"), yaml::Node::Sequence(std::move(entries), style)}});
  auto text = yaml::Emit(doc);
  if (!text) return base::Fail(text.error());
  std::string out;
  out.reserve(comment.size() + 1 + text->size());
  out.append(comment);
  out += '\n';
  out += *text;
  return out;
}

base::Result<std::vector<Bookmark>> parseBookmarks(std::string_view text) {
  // A file that exists but holds nothing is an error, unlike a missing one, so a places file
  // emptied by accident counts as bad and blocks saving.
  if (noDocument(text)) return base::Fail(base::New("EOF"));
  auto root = yaml::Parse(text);
  if (!root) return base::Fail(root.error());
  if (int line = decoratedLine(*root))
    return base::Fail(base::Errorf("line %d: anchors, aliases and tags are not read here", line));

  yaml::ErrorList errs;
  yaml::MappingReader top(*root, "nav.file", errs);
  int64_t version = 0;
  top.Read("version", version);
  std::vector<rawEntry> raw;
  std::vector<int> lines;
  const yaml::Node places = top.Get("places").Resolve();
  if (places.IsSequence()) {
    // raw and lines run in parallel by index, so that the second stage can name the line of an
    // entry whose node it no longer has.
    raw.resize(places.size());
    lines.reserve(places.size());
    for (size_t i = 0; i < places.size(); i++) {
      const yaml::Node& item = places.Content()[i];
      lines.push_back(item.line());
      decodeEntry(item, raw[i], errs);
    }
  } else if (places.present() && !places.IsNull()) {
    errs.TypeError(places, "[]nav.entry");
  }
  // Type errors are reported ahead of a version out of range, and no entry is converted while
  // either stands.
  if (base::Error err = top.Finish()) return base::Fail(err);
  // Versions 0, 1 and 2 pass; -1 and 3 do not.
  if (version < 0 || version > kBookmarksVersion)
    return base::Fail(base::Errorf("version %d: this Vantrel reads version %d", version, kBookmarksVersion));

  std::vector<Bookmark> out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    auto b = bookmarkOf(raw[i]);
    if (b && findIn(out, b->Name) != out.end()) b = base::Fail(base::Errorf("bookmark %q is named twice", b->Name));
    if (!b) return base::Fail(base::Errorf("line %d: %w", lines[i], b.error()));
    out.push_back(std::move(*b));
  }
  return out;
}

base::Error checkFlow(std::string_view text) {
  // The first slash divides the text: "this-machine/bytes" splits at 12. A further slash falls
  // into the unit. The unit is checked before the source, so when both are wrong the error is
  // about the unit.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return base::Errorf("flow %q: want source/unit, as this-machine/bytes", text);
  if (auto unit = model::ParseTrafficUnit(text.substr(slash + 1)); !unit)
    return base::Errorf("flow: %w", unit.error());
  std::string_view source = text.substr(0, slash);
  if (source != "*" && !model::validInstance(source)) return base::Errorf("flow: %w", model::instanceError(source));
  return {};
}

base::Result<model::EntityRef> parseRef(std::string_view text) {
  auto parts = model::ParseEntityRef(text);
  if (!parts) return base::Fail(parts.error());
  // The kind and the native part are upgraded together while the instance stays as it was. The
  // place then holds the upgraded ref, so the next save writes that one to the file.
  auto [kind, native] = model::UpgradeRef(model::Kind(parts->Kind()), parts->Native());
  return model::NewEntityRef(parts->Instance(), kind.view(), native);
}

bool changed(const std::optional<base::FileStamp>& seen, const std::string& path) {
  std::optional<base::FileStamp> now = base::StampOf(path);
  if (!seen || !now) return seen.has_value() != now.has_value();
  return !(*seen == *now);
}

base::Error writeAtomic(const std::string& path, std::string_view bytes, base::FileStamp* stamp) {
  if (base::Error err = base::MakePrivateDirs(base::DirPath(path))) return err;
  return base::WriteFileAtomic(path, bytes, 0600, {}, stamp);
}

// ---- the list ----

std::pair<Bookmarks, base::Error> OpenBookmarks(std::string path) {
  Bookmarks b;
  b.path_ = std::move(path);
  if (b.path_.empty()) return {std::move(b), {}};
  // Taken before the read: a change in between is read at the next refresh.
  b.seen_ = base::StampOf(b.path_);
  auto text = base::ReadRegularFile(b.path_, kMaxBookmarkFile);
  // If the file was missing when the stamp was taken, seen_ is empty and its later appearance
  // counts as a change.
  if (!text && base::IsNotExist(text.error())) return {std::move(b), {}};
  base::Result<std::vector<Bookmark>> list = text ? parseBookmarks(*text) : base::Fail(text.error());
  if (!list) {
    // The list stays empty beside the error. Through Refresh this also replaces the bookmarks held
    // before, until a changed file reads well.
    b.bad_ = base::Errorf("%s: %w", b.path_, list.error());
    // Copied first, because b is moved from in the return.
    base::Error err = b.bad_;
    return {std::move(b), err};
  }
  b.list_ = std::move(*list);
  return {std::move(b), {}};
}

std::vector<std::string>& Bookmarks::Names(std::vector<std::string>& out) const {
  for (const Bookmark& b : list_) out.push_back(b.Name);
  return out;
}

std::pair<Place, bool> Bookmarks::Get(std::string_view name) const {
  auto it = findIn(list_, name);
  if (it == list_.end()) return {Place{}, false};
  // The caller gets a copy of the place, which later changes to the list do not touch.
  return {it->Place, true};
}

base::Error Bookmarks::Refresh() {
  // A list in memory must stop here, as opening an empty path would replace it with an empty list.
  // An unchanged file gives no error even when its last reading failed, which is why commit looks
  // at bad_ itself.
  if (path_.empty() || !changed(seen_, path_)) return {};
  auto [fresh, err] = OpenBookmarks(path_);
  *this = std::move(fresh);
  return err;
}

base::Result<size_t> Bookmarks::find(std::string_view name) const {
  auto it = findIn(list_, name);
  if (it == list_.end()) return base::Fail(base::Errorf("no bookmark %q", name));
  // The index holds only until list_ next changes, which a Refresh can do.
  return size_t(it - list_.begin());
}

base::Error Bookmarks::commit(std::vector<Bookmark> list) {
  if (bad_) return base::Errorf("not saved, so as not to overwrite it: %w", bad_);
  // A list in memory skips the formatting too, and with it the test for finite numbers.
  if (!path_.empty()) {
    auto text = formatBookmarks(list, kPlacesComment);
    if (!text) return text.error();
    base::FileStamp stamp;
    // Returning here leaves seen_ and list_ alone, so they still describe the last file read or
    // written.
    if (base::Error err = writeAtomic(path_, *text, &stamp)) return err;
    // With the stamp of our own write kept, the next Refresh does not read the same file again.
    seen_ = stamp;
  }
  list_ = std::move(list);
  return {};
}

// The order matters because the whole file is rewritten: if another process added "x" after our
// last read, adding "y" without a refresh under the lock would drop "x". The lock is released on
// return, after the commit.
base::Error Bookmarks::change(const std::function<base::Error(std::vector<Bookmark>&)>& edit) {
  fileLock lock;
  if (!path_.empty())
    if (base::Error err = lock.take(path_ + ".lock")) return err;
  (void)Refresh();  // its error stays in bad_ and stops the commit
  // The edit works on a copy, so one that fails halfway leaves list_ untouched.
  std::vector<Bookmark> next = list_;
  if (base::Error err = edit(next)) return err;
  return commit(std::move(next));
}

// name and p are captured by reference and used after the refresh, which may replace list_;
// neither may refer into this object's own list. The same goes for the names given to Rename and
// Delete.
base::Error Bookmarks::Save(std::string_view name, const Place& p) {
  return change([&](std::vector<Bookmark>& next) -> base::Error {
    if (base::Error err = CheckName(name)) return err;
    auto it = std::find_if(next.begin(), next.end(), [&](const Bookmark& b) { return b.Name == name; });
    if (it != next.end()) it->Place = p;
    else next.push_back(Bookmark{std::string(name), p});
    return {};
  });
}

base::Error Bookmarks::Rename(std::string_view from, std::string_view to) {
  return change([&](std::vector<Bookmark>& next) -> base::Error {
    auto it = std::find_if(next.begin(), next.end(), [&](const Bookmark& b) { return b.Name == from; });
    if (it == next.end()) return base::Errorf("no bookmark %q", from);
    if (base::Error err = CheckName(to)) return err;
    // The search covers the bookmark being renamed as well, so renaming "a" to "a" reports that it
    // already exists.
    if (findIn(next, to) != next.end()) return base::Errorf("bookmark %q already exists", to);
    it->Name = std::string(to);
    return {};
  });
}

base::Error Bookmarks::Delete(std::string_view name) {
  return change([&](std::vector<Bookmark>& next) -> base::Error {
    auto it = findIn(next, name);
    // A missing name is an error, which makes change return before the commit, so the file is not
    // rewritten for nothing.
    if (it == next.end()) return base::Errorf("no bookmark %q", name);
    next.erase(it);
    return {};
  });
}

}  // namespace vantrel::nav
