/*
 * Finds the SDL3 shared library at run time, opens it and fills tables of function pointers from
 * it. Load tries an ordered list of candidates and keeps the first that passes the file checks,
 * opens and has every general function; Hot then binds the renderer's functions from that same
 * path, calling Load itself if needed. Each does its work once per process and keeps the outcome,
 * failure included, in one shared static. Lib hands out the general table, which is filled only
 * once Load has succeeded.
 */
#include "internal/render/sdlgpu/load.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/path.h"
#include "base/syserr.h"
#include "internal/selfpath/selfpath.h"

namespace vantrel::sdlgpu {

namespace {

// The last element of a folder path, trailing slashes removed.
std::string lastElement(std::string_view dir) { return base::BasePath(dir); }

std::string dlText(std::string_view fallback) {
  // dlerror clears the pending message as it returns it, and its buffer may be reused by later
  // calls, so the text is copied at once.
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string(fallback);
}

// Owner and mode rule for the installation's copy and its folder: what names
// the checked file in the message.
std::string unsafeOwner(const std::string& cand, const std::string& what, const std::string& path) {
  // stat follows symbolic links, so owner and mode are those of the target. An empty result means
  // no objection.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return base::Sprintf("%s: refused: %s: %s", cand, what, base::ErrnoText(errno));
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return base::Sprintf("%s: refused: %s is owned by user %d, neither root nor you", cand, what,
                         static_cast<int>(st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Sprintf("%s: refused: %s is writable by group or others", cand, what);
  }
  return {};
}

}  // namespace

// The order is the order of preference: the environment's choice, the copy belonging to the
// installation, then the bare name. A variable set to an empty string counts as unset.
std::vector<Candidate> candidates(std::optional<std::string_view> exe, const Getenv& getenv) {
  std::vector<Candidate> out;
  if (auto v = getenv(EnvLibrary); v && !v->empty()) {
    out.push_back({*v, false});
  }
  if (exe) {
    std::string dir = base::DirPath(*exe);
    // A program in /usr/lib/vantrel has the library beside it; one in /usr/bin looks in
    // ../lib/vantrel from there.
    bool inLib = lastElement(dir) == "vantrel" && lastElement(base::DirPath(dir)) == "lib";
    if (!inLib) {
      dir = base::JoinPath({dir, "../lib/vantrel"});
    }
    out.push_back({base::JoinPath({dir, LibraryName}), true});
  }
  out.push_back({LibraryName, false});
  return out;
}

std::vector<std::string> sdlPaths(std::optional<std::string_view> exe, const Getenv& getenv) {
  std::vector<std::string> out;
  for (auto& c : candidates(exe, getenv)) {
    out.push_back(std::move(c.path));
  }
  return out;
}

std::string refuseCandidate(const Candidate& c) {
  if (c.path.find('/') == std::string::npos) {
    return {};  // a bare name: the dynamic loader searches its own path
  }
  struct stat st {};
  if (stat(c.path.c_str(), &st) != 0) {
    return {};  // missing: dlopen words the message
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Sprintf("%s: not a regular file", c.path);
  }
  // The owner rule covers only the copy located from the executable. The folder is checked too,
  // since write access to it is enough to replace the file.
  if (c.installed) {
    if (auto why = unsafeOwner(c.path, "the library", c.path); !why.empty()) {
      return why;
    }
    std::string dir = base::DirPath(c.path);
    if (auto why = unsafeOwner(c.path, "its folder " + dir, dir); !why.empty()) {
      return why;
    }
  }
  return {};
}

base::Result<std::string> loadFrom(const std::vector<Candidate>& cands, General& general) {
  std::vector<base::Error> errs;
  for (const auto& c : cands) {
    if (auto why = refuseCandidate(c); !why.empty()) {
      errs.push_back(base::New(why));
      continue;
    }
    // Drops any stale message, so the text read after a failure belongs to this dlopen.
    dlerror();
    void* h = dlopen(c.path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) {
      errs.push_back(base::New(dlText(c.path + ": cannot open")));
      continue;
    }
    // Binding goes into a local table, so the caller's stays untouched until a candidate has every
    // symbol. After the first missing one the remaining lookups are skipped, and the message names
    // that one.
    General g;
    std::string missing;
#define VANTREL_SDL3_BIND(name)                                          \
  if (missing.empty()) {                                                 \
    dlerror();                                                           \
    g.name = reinterpret_cast<decltype(g.name)>(dlsym(h, #name));        \
    if (g.name == nullptr) missing = dlText(c.path + ": undefined symbol: " #name); \
  }
    VANTREL_SDL3_GENERAL(VANTREL_SDL3_BIND)
#undef VANTREL_SDL3_BIND
    if (!missing.empty()) {
      errs.push_back(base::New(missing));
      dlclose(h);
      continue;
    }
    // The handle stays open on success, because the pointers just bound lead into the library.
    general = g;
    return c.path;
  }
  return base::Fail(base::Errorf("load SDL3 (run scripts/doctor.sh): %w", base::Join(errs)));
}

base::Result<symbols> bindHot(const std::string& path) {
  dlerror();
  // The library is already loaded from this path, so dlopen returns the same one and raises its
  // reference count.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) {
    return base::Fail(base::New(dlText(path + ": cannot open")));
  }
  symbols s;
#define VANTREL_SDL3_BIND(field, name)                                          \
  dlerror();                                                                    \
  s.field = reinterpret_cast<decltype(s.field)>(dlsym(h, #name));               \
  if (s.field == nullptr) return base::Fail(base::New(dlText(path + ": undefined symbol: " #name)));
  VANTREL_SDL3_HOT(VANTREL_SDL3_BIND)
#undef VANTREL_SDL3_BIND
  return s;
}

namespace {

struct Loaded {
  General general;
  base::Result<std::string> path = base::Fail(base::New("SDL3 not loaded"));
  symbols hot;
  base::Result<const symbols*> hotResult = base::Fail(base::New("SDL3 not loaded"));
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// Hot calls Load from inside its own call_once, so sharing one flag would deadlock.
std::once_flag loadOnce;
std::once_flag hotOnce;

}  // namespace

base::Result<std::string> Load() {
  std::call_once(loadOnce, [] {
    std::optional<std::string> exe;
    if (auto e = selfpath::Executable(); e) {
      exe = *e;
    }
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
    loaded().path = loadFrom(candidates(exe, env), loaded().general);
  });
  return loaded().path;
}

const General& Lib() { return loaded().general; }

base::Result<const symbols*> Hot() {
  std::call_once(hotOnce, [] {
    auto path = Load();
    if (!path) {
      loaded().hotResult = base::Fail(path.error());
      return;
    }
    auto s = bindHot(*path);
    if (!s) {
      loaded().hotResult = base::Fail(s.error());
      return;
    }
    loaded().hot = *s;
    // The pointer leads into the static itself, so it stays valid for later callers.
    loaded().hotResult = &loaded().hot;
  });
  return loaded().hotResult;
}

}  // namespace vantrel::sdlgpu
