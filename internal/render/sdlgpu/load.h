#pragma once
// Run-time loading of SDL3. The program is not linked against SDL3: the first
// window opens the library by file name from an ordered list of candidates
// and binds the general set of functions; the renderer binds the hot set (the
// functions called many times per frame) through a second open of the same
// file. Both happen once per process and keep their result, error included.
//
// Threading: Load and Hot may be called from any thread; the first call
// computes the result under a once-guard and later calls return it. The
// functions bound are SDL's and follow SDL's rules (main thread).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/render/sdl3/sdl3.h"

namespace vantrel::sdlgpu {

// The environment variable that names a library to try first.
inline constexpr const char* EnvLibrary = "VANTREL_SDL3";
// The library's file name; also the last candidate, looked up by the system's
// dynamic loader in its own search path.
inline constexpr const char* LibraryName = "libSDL3.so.0";

// The general binding: every SDL3 function the windows, input translation and
// renderer call, each a typed pointer named as in SDL.
struct General {
#define VANTREL_SDL3_FIELD(name) decltype(&sdl3::name) name = nullptr;
  VANTREL_SDL3_GENERAL(VANTREL_SDL3_FIELD)
#undef VANTREL_SDL3_FIELD
};

// The hot symbol table, in its documented field order.
struct symbols {
#define VANTREL_SDL3_FIELD(field, name) decltype(&sdl3::name) field = nullptr;
  VANTREL_SDL3_HOT(VANTREL_SDL3_FIELD)
#undef VANTREL_SDL3_FIELD
};

// The library candidates in order: VANTREL_SDL3 when set and not empty; when
// the program's file is known, the libSDL3.so.0 of its installation
// (<root>/lib/vantrel/); the bare name. getenv gives nullopt for an unset
// variable.
using Getenv = std::function<std::optional<std::string>(const char*)>;
std::vector<std::string> sdlPaths(std::optional<std::string_view> exe, const Getenv& getenv);

// One candidate to try, and whether it is the installation's copy (which must
// be owned by root or the user and not writable by group or others, folder
// included).
struct Candidate {
  std::string path;
  bool installed = false;
};
// sdlPaths with the installation candidate marked.
std::vector<Candidate> candidates(std::optional<std::string_view> exe, const Getenv& getenv);

// The library load: the path of the file that was opened, or "load SDL3 (run
// scripts/doctor.sh): " and one message per candidate. Once per process.
base::Result<std::string> Load();

// The general binding; every pointer is set once Load has succeeded.
const General& Lib();

// The hot binding, on top of Load: the table, or Load's error or the loader's
// message for the first missing function. Once per process.
base::Result<const symbols*> Hot();

// What Load does, without the once-guard: tries the candidates in order and
// fills general on success. Exposed for tests.
base::Result<std::string> loadFrom(const std::vector<Candidate>& cands, General& general);

// What Hot does after the load, without the once-guard.
base::Result<symbols> bindHot(const std::string& path);

// Why a candidate file may not be opened (not a regular file; for the
// installation's copy, an unsafe owner or mode of it or its folder); empty
// when it may, or when it does not exist (the loader then reports that).
std::string refuseCandidate(const Candidate& c);

}  // namespace vantrel::sdlgpu
