/*
 * Checks the launcher's planning and the built launcher program. The planning tests build small
 * ELF images and a copy of a system's files in temporary folders, point a Host at them, and
 * compare the Launch or the refusal text that launchFor returns. Two helper structs carry the
 * setup: System pairs that copied system with an installation root for planning, while Installed
 * lays out a real installation whose launcher is run as a child process. The Binary tests spawn
 * programs through run, which captures both outputs and the exit code. Temporary trees vanish with
 * the objects that own them, so paths taken from one must not outlive it.
 */
#include "cmd/vantrel-launch/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace vantrel::launch {
namespace {

namespace fs = std::filesystem;

// Default interpreter of ElfImage. A probe naming it leads to the direct route in the Routes
// cases, in contrast to the same file name in another folder.
const std::string kLoader = "/lib64/ld-linux-x86-64.so.2";
// The left operand is made a std::string so that the address macro, set by the build, can be
// appended with +.
const std::string kCLibrary =
    std::string("Vantrel needs glibc 2.31 or later, which this system doesn't have. Use the Flatpak instead: ") +
    FLATPAK_URL;
const std::string kColon = "Vantrel can't start from a folder whose path holds a ':' on this system; move it";
// p is the path as the probe names it, not the resolved one: when a link leads into a writable
// folder, the refusal still shows the link.
std::string wontStart(const std::string& p) {
  return "Vantrel won't start through the loader " + p + ": it must be a file, in a folder, that only root can change";
}

// Owns one fresh folder and removes the whole tree at the end of its scope. Keep a single object
// per folder, since a copy's destructor would remove it too.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "launch-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void writeFile(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode is set.
  std::ofstream(p, std::ios::binary) << bytes;
  // Set explicitly because the mode of a newly created file depends on the umask.
  fs::permissions(p, mode);
}

// A 64-bit little-endian program header image; fields can be bent per case.
struct ElfImage {
  std::string interp = kLoader;  // empty: no interpreter entry
  // Has to equal the number interpOfBytes asks for; any other value makes the image one for
  // another machine.
  uint16_t machine = 62;
  uint8_t cls = 2;
  uint16_t entSize = 56;
  uint16_t count = 2;           // entries; the interpreter is the second
  // Changes just the size recorded in the entry; the path and its zero byte are still written
  // whole.
  int64_t interpSize = -1;      // -1: the path's length plus its zero byte
  uint64_t interpOffset = 0;    // 0: right after the table
  size_t truncateTo = 0;        // 0: whole image

  // Builds header, entry table and path in that order. With the defaults the table runs from 64 to
  // 64 + 2 * 56 = 176, and the path starts at 176.
  std::string bytes() const {
    uint64_t phoff = 64;
    uint64_t tableEnd = phoff + uint64_t(count) * entSize;
    // The floor of 176 bytes leaves room for the direct writes below when a case asks for a
    // smaller table, such as two entries of 40 bytes ending at 144.
    std::string b(tableEnd < 64 + 2 * 56 ? 64 + 2 * 56 : tableEnd, '\0');
    // Writes the low n bytes of v, lowest first, whatever the byte order of the building machine:
    // put(18, 62, 2) stores 3E 00.
    auto put = [&](size_t off, uint64_t v, int n) {
      for (int i = 0; i < n; i++) b[off + i] = char(v >> (8 * i));
    };
    // The literal is split because a hex escape takes in all hex digits that follow, and the E of
    // ELF is one.
    b.replace(0, 4, "\x7f" "ELF");
    b[4] = char(cls);
    b[5] = 1;
    // Offsets 18, 32, 54 and 56 are the ELF64 header's fields for machine, table offset, entry
    // size and entry count.
    put(18, machine, 2);
    put(32, phoff, 8);
    put(54, entSize, 2);
    put(56, count, 2);
    put(phoff, 1, 4);  // a load entry first
    if (!interp.empty() && count >= 2) {
      // The second entry lies one entSize on, so a reader must step by the recorded size: at 120
      // for 56-byte entries, at 128 for 64-byte ones.
      size_t e = phoff + entSize;
      uint64_t off = interpOffset ? interpOffset : tableEnd;
      // Within an entry the type is at 0, the file offset at 8 and the size in the file at 32. For
      // kLoader the size is 27 characters plus the zero byte, 28.
      put(e, 3, 4);
      put(e + 8, off, 8);
      put(e + 32, interpSize < 0 ? interp.size() + 1 : uint64_t(interpSize), 8);
      // An offset of 1 MiB or more is recorded in the entry but nothing is written there. The
      // image stays small, and both far-offset cases point beyond its end.
      if (off < (1u << 20)) {
        if (b.size() < off) b.resize(off);
        b.resize(off);
        b += interp;
        b += '\0';
      }
    }
    // Cutting comes last so that the rest is well formed: 40 ends inside the 64-byte header, 100
    // inside the first table entry.
    if (truncateTo) b.resize(truncateTo);
    return b;
  }
};

// The reader takes a descriptor, so the bytes go through a real file. The machine is fixed at 62
// to make the cases independent of the architecture the test is built for.
std::expected<std::string, std::string> interpOfBytes(const std::string& bytes) {
  TempDir d;
  writeFile(d.path / "p", bytes);
  int fd = ::open((d.path / "p").c_str(), O_RDONLY);
  auto got = interpreter(fd, 62);
  ::close(fd);
  return got;
}

TEST(Interpreter, ReadsBoundedHeaders) {
  struct Case {
    const char* name;
    ElfImage img;
    // An empty string is a success without an interpreter, which differs from nullopt.
    std::optional<std::string> want;  // nullopt: not an ELF file for this reading
  };
  // Starts from the valid default image and lets f bend it, so that each case differs from a good
  // one in what it names.
  auto with = [](auto f) {
    ElfImage i;
    f(i);
    return i;
  };
  // The pairs pin both sides of a limit: 512 entries pass and 513 fail; a path of 1 + 4094
  // characters plus its zero byte is 4096 bytes and passes, while a recorded 4097 fails. A
  // recorded size of 5 reads "/lib6", which doesn't end in a zero byte. The explicit length 7
  // keeps the characters after the embedded zero, which a plain literal would lose.
  std::vector<Case> cases = {
      {"interpreter", {}, kLoader},
      {"static program", with([](ElfImage& i) { i.interp = ""; }), ""},
      {"512 entries", with([](ElfImage& i) { i.count = 512; }), kLoader},
      {"513 entries", with([](ElfImage& i) { i.count = 513; }), std::nullopt},
      {"entry size 40", with([](ElfImage& i) { i.entSize = 40; }), std::nullopt},
      {"entry size 64", with([](ElfImage& i) { i.entSize = 64; }), kLoader},
      {"interpreter size 1", with([](ElfImage& i) { i.interpSize = 1; }), std::nullopt},
      {"interpreter size 4097", with([](ElfImage& i) { i.interpSize = 4097; }), std::nullopt},
      {"interpreter of 4096 bytes", with([](ElfImage& i) { i.interp = "/" + std::string(4094, 'a'); }),
       "/" + std::string(4094, 'a')},
      {"zero byte inside", with([](ElfImage& i) { i.interp = std::string("/lib\0/x", 7); }), std::nullopt},
      {"no zero byte at the end", with([](ElfImage& i) { i.interpSize = 5; }), std::nullopt},
      {"interpreter past 1 GiB", with([](ElfImage& i) { i.interpOffset = 0x40000001; }), std::nullopt},
      {"interpreter past the end", with([](ElfImage& i) { i.interpOffset = 0x3fffffff; }), std::nullopt},
      {"other machine", with([](ElfImage& i) { i.machine = 183; }), std::nullopt},
      {"32-bit", with([](ElfImage& i) { i.cls = 1; }), std::nullopt},
      {"short header", with([](ElfImage& i) { i.truncateTo = 40; }), std::nullopt},
      {"short table", with([](ElfImage& i) { i.truncateTo = 100; }), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = interpOfBytes(c.img.bytes());
    if (c.want) {
      // ASSERT stops the test here, before the value of a failed result is read below.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error(), kNotELF) << c.name;
    }
  }
  EXPECT_EQ(interpOfBytes("#!/bin/sh\necho hi\n").error(), kNotELF);
}

TEST(Interpreter, RealPrograms) {
  int fd = ::open(LAUNCHER_BIN, O_RDONLY);
  ASSERT_GE(fd, 0);
  auto got = interpreter(fd, ThisPlatform().machine);
  ::close(fd);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The kernel loads a program's interpreter before the program itself, so a launcher naming one
  // couldn't start where that path is missing.
  EXPECT_EQ(*got, "") << "the launcher must be statically linked";

  fd = ::open(ECHO_BIN, O_RDONLY);
  got = interpreter(fd, ThisPlatform().machine);
  ::close(fd);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Ties the loader in the ThisPlatform row to the one the build really puts into a dynamically
  // linked program.
  EXPECT_EQ(*got, ThisPlatform().loader);
}

TEST(Paths, GoForms) {
  EXPECT_EQ(cleanPath("//a/./b/../c/"), "/a/c");
  EXPECT_EQ(cleanPath("/.."), "/");
  // A relative path keeps the step it can't resolve, while a rooted one stops at "/" as in the
  // line above.
  EXPECT_EQ(cleanPath("a/../.."), "..");
  EXPECT_EQ(copyOf("/opt/vantrel/bin/vantrel"), "/opt/vantrel");
  EXPECT_EQ(copyOf("/vantrel"), "/");
  EXPECT_EQ(baseOf("/lib64/ld-linux-x86-64.so.2/"), "ld-linux-x86-64.so.2");
  // An empty environment value must add no element, because the dynamic loader reads an empty
  // element as the current folder.
  EXPECT_EQ(libraryPath(false, "", "/opt/v"), "/opt/v/lib/vantrel");
  // Order matters as the first match wins: driver folder, then the environment's folders, then the
  // installation. A root of "/" must not give a doubled slash.
  EXPECT_EQ(libraryPath(true, "/x:/y", "/"), "/run/opengl-driver/lib:/x:/y:/lib/vantrel");
}

// A copy of a system's files (the host root) and an installation tree.
struct System {
  TempDir sys;
  TempDir inst;
  std::string installRoot;
  Host host;

  // host.self captures this, so a System has to stay where it was built and not be copied or
  // moved.
  explicit System(const std::string& installName = "opt/vantrel") {
    installRoot = (inst.path / installName).string();
    host.root = sys.path.string();
    host.rootUID = ::geteuid();  // files this test makes are owned by it
    // Nothing exists at this path unless a test creates it; planning needs just the name, from
    // which the installation root is derived.
    host.self = [this]() -> std::expected<std::string, std::string> { return installRoot + "/bin/vantrel"; };
  }
  // p must be absolute. Its slash is dropped because joining an absolute path would discard
  // sys.path and reach the real system.
  fs::path at(const std::string& p) const { return sys.path / p.substr(1); }
  // An empty interp makes the probe a statically linked program.
  void probe(const std::string& probePath, const std::string& interp) {
    ElfImage img;
    img.interp = interp;
    writeFile(at(probePath), img.bytes());
  }
  void loaderFile(const std::string& p, const std::string& bytes = "loader") {
    writeFile(at(p), bytes);
    // Folders were created under the umask, which may leave them group-writable and so refused.
    // This resets those between the file and sys.path, so a case that loosens permissions must do
    // it after this call.
    for (fs::path d = at(p).parent_path(); d != sys.path; d = d.parent_path()) fs::permissions(d, fs::perms(0755));
  }
  std::string real(const std::string& p) const { return fs::canonical(at(p)).string(); }
};

TEST(LaunchFor, Routes) {
  struct Want {
    std::string path;  // with {sys} and {root} placeholders
    std::vector<std::string> argv;
  };
  // A case expects either a launch in want or, with nullopt, the exact refusal text. installName
  // comes last so that most rows can leave it out.
  struct Case {
    const char* name;
    std::function<void(System&)> setup;
    std::vector<std::string> args;
    std::string envLibraryPath;
    std::optional<Want> want;
    std::string refusal;
    const char* installName = "opt/vantrel";
  };
  // Same file name as kLoader in another folder, which selects the loader route. A different file
  // name, as in the "other C library" case, gets kCLibrary instead.
  const std::string other = "/opt/glibc/lib/ld-linux-x86-64.so.2";
  auto standard = [](System& s) {
    s.probe("/bin/sh", kLoader);
    s.loaderFile(kLoader);
  };
  auto otherLoader = [other](System& s) {
    s.probe("/bin/sh", other);
    s.loaderFile(other);
  };
  // The path to exec carries the copied system's root, since the plan names the loader's real
  // path.
  const std::string loaderRoute = "{sys}" + other;
  // Direct rows keep the argument vector as given. Loader rows put the loader first, pass the
  // original first argument through --argv0, and place the target before the remaining arguments.
  // A ':' in the installation path matters just for the loader route, where it would split the
  // library path.
  std::vector<Case> cases = {
      {"standard loader: direct", standard, {"vantrel", "a", "b"}, "", Want{"{root}/lib/vantrel/vantrel", {"vantrel", "a", "b"}}, ""},
      {"direct with no arguments", standard, {}, "", Want{"{root}/lib/vantrel/vantrel", {"{root}/lib/vantrel/vantrel"}}, ""},
      {"direct from a folder holding ':'", standard, {"v"}, "", Want{"{root}/lib/vantrel/vantrel", {"v"}}, "", "opt/a:b"},
      {"other loader: through it", otherLoader, {"/usr/bin/vantrel", "a", "b"}, "",
       Want{loaderRoute, {loaderRoute, "--argv0", "/usr/bin/vantrel", "--library-path", "{root}/lib/vantrel",
                          "{root}/lib/vantrel/vantrel", "a", "b"}}, ""},
      {"through the loader with no arguments", otherLoader, {}, "",
       Want{loaderRoute, {loaderRoute, "--argv0", "{root}/lib/vantrel/vantrel", "--library-path", "{root}/lib/vantrel",
                          "{root}/lib/vantrel/vantrel"}}, ""},
      {"library path: driver folder, environment, installation",
       [=](System& s) {
         otherLoader(s);
         // The folder is looked for under the host root, yet the expected library path names it
         // without that root.
         fs::create_directories(s.at("/run/opengl-driver/lib"));
       },
       {"v"}, "/usr/local/lib:/x",
       Want{loaderRoute, {loaderRoute, "--argv0", "v", "--library-path",
                          "/run/opengl-driver/lib:/usr/local/lib:/x:{root}/lib/vantrel", "{root}/lib/vantrel/vantrel"}}, ""},
      {"loader route from a folder holding ':'", otherLoader, {"v"}, "", std::nullopt, kColon, "opt/a:b"},
      {"group-writable loader folder", [=](System& s) {
         otherLoader(s);
         // Write access to the folder is enough to replace the loader, so it is refused even
         // though the file itself is 0755.
         fs::permissions(s.at("/opt/glibc/lib"), fs::perms(0775));
       }, {"v"}, "", std::nullopt, wontStart(other)},
      {"other-writable loader", [=](System& s) {
         otherLoader(s);
         // 0757 sets the write bit for others but not for the group, so this bit is tested alone.
         fs::permissions(s.at(other), fs::perms(0757));
       }, {"v"}, "", std::nullopt, wontStart(other)},
      {"set-user bit allowed", [=](System& s) {
         otherLoader(s);
         fs::permissions(s.at(other), fs::perms(04755));
       }, {"v"}, "", Want{loaderRoute, {loaderRoute, "--argv0", "v", "--library-path", "{root}/lib/vantrel",
                                        "{root}/lib/vantrel/vantrel"}}, ""},
      {"loader is a folder", [other](System& s) {
         s.probe("/bin/sh", other);
         fs::create_directories(s.at(other));
       }, {"v"}, "", std::nullopt, wontStart(other)},
      {"loader missing", [other](System& s) { s.probe("/bin/sh", other); }, {"v"}, "", std::nullopt, wontStart(other)},
      {"loader named relative", [](System& s) { s.probe("/bin/sh", "ld-linux-x86-64.so.2"); }, {"v"}, "",
       std::nullopt, wontStart("ld-linux-x86-64.so.2")},
      {"link into a trusted folder: the real path runs", [](System& s) {
         s.probe("/bin/sh", "/opt/link/ld-linux-x86-64.so.2");
         s.loaderFile("/opt/real/ld-2.36.so");
         fs::create_directories(s.at("/opt/link"));
         // The link is relative so that it resolves inside the copied tree; an absolute target
         // would lead to the real system's /opt.
         fs::create_symlink("../real/ld-2.36.so", s.at("/opt/link/ld-linux-x86-64.so.2"));
       }, {"v"}, "", Want{"{sys}/opt/real/ld-2.36.so", {"{sys}/opt/real/ld-2.36.so", "--argv0", "v", "--library-path",
                                                          "{root}/lib/vantrel", "{root}/lib/vantrel/vantrel"}}, ""},
      {"link into a writable folder", [](System& s) {
         s.probe("/bin/sh", "/opt/link/ld-linux-x86-64.so.2");
         s.loaderFile("/opt/real/ld-2.36.so");
         fs::permissions(s.at("/opt/real"), fs::perms(0777));
         fs::create_directories(s.at("/opt/link"));
         fs::create_symlink("../real/ld-2.36.so", s.at("/opt/link/ld-linux-x86-64.so.2"));
       }, {"v"}, "", std::nullopt, wontStart("/opt/link/ld-linux-x86-64.so.2")},
      {"other C library", [](System& s) {
         s.probe("/bin/sh", "/lib/ld-musl-x86_64.so.1");
         s.loaderFile("/lib/ld-musl-x86_64.so.1");
       }, {"v"}, "", std::nullopt, kCLibrary},
      {"no probes", [](System&) {}, {"v"}, "", std::nullopt, kCLibrary},
      {"static shell, no env", [](System& s) { s.probe("/bin/sh", ""); }, {"v"}, "", std::nullopt, kCLibrary},
      {"shell missing: env decides", [other](System& s) {
         // With /bin/sh absent, the second entry of kProbes is consulted.
         s.probe("/usr/bin/env", other);
         s.loaderFile(other);
       }, {"v"}, "", Want{loaderRoute, {loaderRoute, "--argv0", "v", "--library-path", "{root}/lib/vantrel",
                                        "{root}/lib/vantrel/vantrel"}}, ""},
      {"shell a script: env decides", [](System& s) {
         // A script has no ELF header; that failure moves on to the next probe and is not
         // reported.
         writeFile(s.at("/bin/sh"), "#!/bin/busybox\n");
         s.probe("/usr/bin/env", kLoader);
         s.loaderFile(kLoader);
       }, {"v"}, "", Want{"{root}/lib/vantrel/vantrel", {"v"}}, ""},
      {"loader owned by another user", [=](System& s) {
         otherLoader(s);
         // Replaces the owner lookup, so the mismatch with rootUID can be tested without the right
         // to change owners.
         s.host.owner = [](const std::string&, const struct stat&) { return uint32_t(12345); };
       }, {"v"}, "", std::nullopt, wontStart(other)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System s(c.installName);
    c.setup(s);
    auto got = launchFor(s.host, c.args, c.envLibraryPath);
    // Puts the temporary paths in place of the placeholders, which can't be known when the table
    // is written. The search restarts from the front after each replacement, so a value must not
    // contain its own key.
    auto fill = [&](std::string t) {
      for (auto [key, val] : {std::pair{"{sys}", s.sys.path.string()}, std::pair{"{root}", s.installRoot}}) {
        for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, std::string(key).size(), val);
      }
      return t;
    };
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << got->path;
      EXPECT_EQ(got.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->path, fill(c.want->path));
    std::vector<std::string> want;
    for (const auto& a : c.want->argv) want.push_back(fill(a));
    EXPECT_EQ(got->argv, want);
  }
}

TEST(LaunchFor, OwnFileMissing) {
  Host h;
  // The text after the colon in the expected message is this error, passed on unchanged.
  h.self = []() -> std::expected<std::string, std::string> { return std::unexpected("No such file or directory"); };
  EXPECT_EQ(launchFor(h, {"v"}, "").error(), "Vantrel can't find its own folder: No such file or directory");
}

// The owner check runs on real owners; chown needs root.
TEST(LaunchFor, RealOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string other = "/opt/glibc/lib/ld-linux-x86-64.so.2";
  // Each row is owner, rootUID and whether the launch is allowed. Where root's files show as
  // 65534, that owner is accepted and 0 is not, because 0 there is a different user from the
  // system's root.
  for (auto [owner, rootUID, ok] : {std::tuple{0u, 0u, true}, {12345u, 0u, false}, {65534u, 65534u, true},
                                    {0u, 65534u, false}}) {
    SCOPED_TRACE(testing::Message() << "owner " << owner << " root " << rootUID);
    System s;
    s.host.owner = statOwner;
    s.host.rootUID = rootUID;
    s.probe("/bin/sh", other);
    s.loaderFile(other);
    ASSERT_EQ(::chown(s.at(other).c_str(), owner, 0), 0);
    // The folders above keep owner 0. The third row passes all the same with rootUID 65534, so the
    // check covers the loader and its own folder, not the whole chain.
    ASSERT_EQ(::chown(s.at("/opt/glibc/lib").c_str(), owner, 0), 0);
    auto got = launchFor(s.host, {"v"}, "");
    if (ok) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      EXPECT_EQ(got.error(), wontStart(other));
    }
  }
}

TEST(RootUID, Here) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/ns/user", &st), 0);
  // Linux gives the first user namespace this fixed inode number; in any other one, root's files
  // show as the overflow user.
  if (st.st_ino == 0xEFFFFFFD) {
    EXPECT_EQ(rootUIDHere(), 0u);
  } else {
    EXPECT_EQ(rootUIDHere(), overflowUID());
  }
  EXPECT_GT(overflowUID(), 0u);
}

struct Ran {
  // Stays -1 when the program couldn't be spawned or was ended by a signal.
  int code = -1;
  std::string out, err;
};

// Reads until end of file or about 1 MiB, then closes fd, so the caller must not close it again.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && s.size() < (1 << 20);) s.append(buf, size_t(n));
  ::close(fd);
  return s;
}

// Runs path with argv (possibly empty) and env; captures both outputs.
Ran run(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
  // don't carry the flag and survive as 1 and 2.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> cargv, cenv;
  // The pointers borrow from argv and env, which outlive the spawn. An empty argv leaves just the
  // terminating null, as the no-argument case needs.
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid;
  // No PATH search takes place, and the child gets exactly env, nothing from the test's own
  // environment. The error number is the return value, not errno.
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << path << ": " << std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // The parent's write ends are closed by now; otherwise these reads would never see end of file.
  r.err = drain(err[0]);
  r.out = drain(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// An installation tree holding the real launcher and a target.
struct Installed {
  TempDir dir;
  fs::path root;
  // Copies the launcher instead of linking to it, because the launcher resolves links to its own
  // file and would find the build folder as its root. A null target leaves the main program out.
  explicit Installed(const std::string& name = "vantrel", const char* target = ECHO_BIN) {
    root = dir.path / name;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib/vantrel");
    fs::copy_file(LAUNCHER_BIN, root / "bin/vantrel");
    if (target) fs::copy_file(target, root / "lib/vantrel/vantrel");
  }
};

TEST(Binary, StaticallyLinked) {
  if (::access("/usr/bin/file", X_OK) != 0) GTEST_SKIP() << "file is not installed";
  Ran r = run("/usr/bin/file", {"file", "-b", LAUNCHER_BIN}, {});
  EXPECT_NE(r.out.find("statically linked"), std::string::npos) << r.out;
}

TEST(Binary, DirectRoute) {
  // These runs plan against the real machine, so they expect its probes to name the standard
  // loader. The second name shows that a ':' is accepted on the direct route.
  for (const char* name : {"vantrel", "odd:name"}) {
    SCOPED_TRACE(name);
    Installed in(name);
    std::string launcher = (in.root / "bin/vantrel").string();
    // "b c" must arrive as one argument, and VT_LAUNCH_ECHO shows that the environment survives
    // the exec.
    Ran r = run(launcher, {launcher, "a", "b c"}, {"VT_LAUNCH_ECHO=kept", "LD_LIBRARY_PATH=/nowhere"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "arg " + launcher + "\narg a\narg b c\nenv kept\n");
    EXPECT_EQ(r.err, "");

    // No arguments at all: the target is its own first argument.
    r = run(launcher, {}, {});
    // main treats an empty vector and a single empty argument alike, and the plan then fills in
    // the target's path.
    EXPECT_EQ(r.out, "arg " + (in.root / "lib/vantrel/vantrel").string() + "\nenv (unset)\n");
  }
}

TEST(Binary, MainProgramMissing) {
  Installed in("vantrel", nullptr);
  std::string launcher = (in.root / "bin/vantrel").string();
  Ran r = run(launcher, {launcher}, {});
  // Planning succeeds without looking for the target; the failure comes from execve, after which
  // main writes the text and exits with 1.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Vantrel couldn't start " + (in.root / "lib/vantrel/vantrel").string() +
                       ": No such file or directory\n");
}

// The loader route for real: a copy of this system's loader in a folder named by
// a probe, running a target that needs a library only --library-path finds.
TEST(Binary, LoaderRoute) {
  std::error_code ec;
  fs::path realLoader = fs::canonical(std::string(ThisPlatform().loader), ec);
  if (ec) GTEST_SKIP() << "no standard loader here";
  System s;
  const std::string other = "/opt/glibc/lib/ld-linux-x86-64.so.2";
  s.probe("/bin/sh", other);
  // Creates the folders with acceptable modes and a placeholder file, which the real loader then
  // overwrites.
  s.loaderFile(other);
  fs::copy_file(realLoader, s.at(other), fs::copy_options::overwrite_existing);
  fs::permissions(s.at(other), fs::perms(0755));

  fs::create_directories(fs::path(s.installRoot) / "lib/vantrel");
  // This build of the target needs the mark library, which is placed beside it, in the folder the
  // plan passes to --library-path.
  fs::copy_file(ECHO_LIB_BIN, fs::path(s.installRoot) / "lib/vantrel/vantrel");
  fs::path lib = fs::path(s.installRoot) / "lib/vantrel" / fs::path(MARK_LIB).filename();
  fs::copy_file(MARK_LIB, lib);

  auto l = launchFor(s.host, {"/usr/bin/vantrel", "a", "b"}, "");
  ASSERT_TRUE(l.has_value()) << l.error();
  ASSERT_EQ(l->path, s.real(other));
  // The plan is run directly, since the launcher program itself would plan for the real machine
  // and not for this copied tree.
  Ran r = run(l->path, l->argv, {"VT_LAUNCH_ECHO=kept"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The first line is the original name, not the loader's, thanks to --argv0; the mark line proves
  // which copy of the library was loaded.
  EXPECT_EQ(r.out, "arg /usr/bin/vantrel\narg a\narg b\nenv kept\nmark " + lib.string() + "\n");

  // Without the library path the target cannot start: the path is what found it.
  fs::path target = fs::path(s.installRoot) / "lib/vantrel/vantrel";
  r = run(target.string(), {target.string()}, {});
  EXPECT_NE(r.code, 0);
}

}  // namespace
}  // namespace vantrel::launch
