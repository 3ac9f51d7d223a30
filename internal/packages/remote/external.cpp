// The external module kind: a package's program as a child, trust-tested
// before every start.
#include "internal/packages/remote/external.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"
#include "internal/module/host.h"
#include "sdk/data/series.h"
#include "sdk/module/registry.h"
#include "sdk/serve/process.h"

namespace vantrel::remote {

namespace {

const base::Error ErrUnconfined = base::New("the sink can't confine an external module's kinds");
const base::Error ErrCommand = base::New(
    "command runs an unsigned program; sign it with vantrel dev sign and name the package with module: instead");
const base::Error ErrNoModule = base::New("module is required: the id of an installed package, such as acme/widget");

std::optional<std::string> programEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The owner a package's namespace is confined to: the marketplace, or one
// developer certificate.
std::string ownerOf(const signing::PackageSigner& s) {
  if (s.Marketplace()) return "marketplace";
  return "developer " + s.Dev->ID;
}

}  // namespace

// ---- NotInstalledError ----

std::string NotInstalledError::named() const { return Version.empty() ? ID : ID + " " + Version; }

std::string NotInstalledError::hint() const {
  if (!Version.empty()) return "install its package with >modules.install";
  return "get it with >modules.get " + ID + ", or install its package with >modules.install";
}

std::string NotInstalledError::Text() const { return "module " + named() + " isn't installed; " + hint(); }

base::Error NewNotInstalled(NotInstalledError e) {
  std::string text = e.Text();
  return base::NewTyped(std::move(e), std::move(text));
}

// ---- options and environment ----

void options::Describe(module::Fields& f) {
  f.Field("module", Module);
  f.Field("version", Version);
  f.Field("args", Args);
  f.Field("command", Command);
  f.Field("env", Env);
  f.Field("options", Options);
}

base::Result<std::vector<std::string>> environ(
    const std::vector<std::string>& entries,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    std::string name = e.substr(0, eq);
    if (name.empty() || name.find_first_of(" \t") != std::string::npos)
      return base::Fail(base::Errorf("%q is not NAME or NAME=value", e));
    if (eq != std::string::npos) {
      out.push_back(e);
    } else if (auto v = lookup(name)) {
      out.push_back(name + "=" + *v);
    }
  }
  return out;
}

// ---- the module ----

Module::Module() = default;
Module::~Module() = default;

module::Info Module::Info() const { return {"external", "", "a module in its own process, reached over gRPC"}; }

void Module::UseLog(std::shared_ptr<kernel::Logger> log) { log_ = std::move(log); }
void Module::UseTrust(Trust t) {
  // A restart may set it again while an earlier run still reads it.
  std::lock_guard lk(mu_);
  trust_ = std::move(t);
}
void Module::UseStore(std::string dir) { store_ = std::move(dir); }
void Module::UseSandbox(std::function<std::vector<std::string>(std::vector<std::string>)> wrap) {
  wrap_ = std::move(wrap);
}

base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  if (base::Error err = cfg.Decode(opts_)) return err;
  if (!opts_.Command.empty()) return ErrCommand;
  auto dir = installed();
  if (!dir && !base::As<NotInstalledError>(dir.error())) return dir.error();
  auto env = remote::environ(opts_.Env, programEnv);
  if (!env) return base::Errorf("env: %w", env.error());
  dir_ = dir ? *dir : "";
  env_ = std::move(*env);
  cfg_ = module::Config{cfg.Name, cfg.Line, opts_.Options};
  if (!dir_.empty()) {
    // What the package declares, before any trust test; failures here are
    // the trust test's to report.
    auto text = readBounded((std::filesystem::path(dir_) / "manifest.yaml").string(), kManifestLimit);
    if (text) {
      if (auto m = manifest::Parse(*text)) declare("", *m);
    }
  }
  return {};
}

base::Result<std::string> Module::storeDir() const {
  std::string dir = store_;
  if (dir.empty()) {
    auto p = kernel::ModulesPath();
    if (!p) return base::Fail(p.error());
    dir = *p;
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return base::Fail(base::Errorf("%s: %s", dir, ec.message()));
  return abs.string();
}

base::Result<std::string> Module::installed() const {
  if (opts_.Module.empty()) return base::Fail(ErrNoModule);
  if (!manifest::ValidID(opts_.Module))
    return base::Fail(base::Errorf("module: %q isn't a module id, such as acme/widget", opts_.Module));
  if (!opts_.Version.empty() && !manifest::ValidVersion(opts_.Version))
    return base::Fail(base::Errorf("version: %q isn't a semver version", opts_.Version));
  auto store = storeDir();
  if (!store) return base::Fail(store.error());
  std::string version = opts_.Version.empty() ? newestVersion(*store, opts_.Module) : opts_.Version;
  if (!version.empty()) {
    std::string dir = versionDir(*store, opts_.Module, version);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return base::Fail(NewNotInstalled({opts_.Module, opts_.Version}));
}

base::Result<std::string> Module::startDir() const {
  if (!opts_.Version.empty() && !dir_.empty()) return dir_;
  auto dir = installed();
  if (!dir && !dir_.empty()) return dir_;
  return dir;
}

Checked Module::launchable() {
  auto dir = startDir();
  if (!dir) {
    Checked c;
    if (const auto* ni = base::As<NotInstalledError>(dir.error())) {
      std::string reason = ni->Version.empty() ? ni->hint() : ni->named() + "; " + ni->hint();
      c.Err = modhost::NewRefused({reason, "not installed"});
    } else {
      c.Err = dir.error();
    }
    return c;
  }
  Trust t;
  {
    std::lock_guard lk(mu_);
    t = trust_;
  }
  Checked c = check(t, *dir);
  if (c.Tested) {
    std::lock_guard lk(mu_);
    last_ = asked{revocation::Package{c.Manifest, c.Signer}, t.Revocations};
  }
  if (!c.Err) declare(c.Label, c.Manifest);
  return c;
}

void Module::declare(const std::string& label, const manifest::Manifest& m) {
  std::vector<module::Action> acts;
  for (const auto& a : m.Actions) {
    module::Action x;
    x.ID = a.ID;
    x.Title = a.Title;
    x.Changes = a.Changes;
    for (const auto& k : a.Kinds) x.Kinds.push_back(model::Kind(k));
    acts.push_back(std::move(x));
  }
  std::lock_guard lk(mu_);
  declared_ = std::move(acts);
  man_ = m;
  signer_ = label;
  known_ = true;
}

std::vector<std::string> Module::command(const std::string& program) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), opts_.Args.begin(), opts_.Args.end());
  if (wrap_) return wrap_(std::move(argv));
  return argv;
}

std::vector<std::string> Module::allowedActions() const {
  std::lock_guard lk(mu_);
  return allowed_;
}

base::Result<std::shared_ptr<serve::ModuleProcess>> Module::start(const base::Context& ctx, Checked& c,
                                                                  bool configure) {
  serve::Launch l;
  l.Argv = command(c.Program);
  l.Env = env_;
  // The checked bytes run, unless a sandbox wrapper runs first.
  if (!wrap_) l.ProgramFd = c.File.Fd();
  serve::Options o;
  if (auto log = log_) {
    o.Log = [log](const std::string& line) { log->Info(line); };
    o.StderrLines.Line = [log](std::string_view line) { log->Info("module stderr", {{"line", modhost::Redact(line)}}); };
    o.StderrLines.Capped = [log](int64_t cap) {
      log->Warn("module stderr: the rest of this run's output is not logged", {{"cap_bytes", cap}});
    };
  }
  auto p = configure ? serve::ModuleProcess::Start(ctx, l, cfg_, allowedActions(), o)
                     : serve::ModuleProcess::Describe(ctx, l, o);
  // The child holds the program now.
  c.File = OpenProgram();
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<serve::ModuleProcess>(std::move(*p));
}

base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  Checked c = launchable();
  if (c.Err) return c.Err;
  auto* conf = dynamic_cast<module::Confiner*>(&sink);
  if (!conf) return ErrUnconfined;
  if (base::Error err = conf->Confine(c.Manifest.Namespace, ownerOf(c.Signer))) return err;
  auto p = start(ctx, c, true);
  if (!p) return p.error();
  {
    std::lock_guard lk(mu_);
    proc_ = *p;
  }
  base::Error err = (*p)->Run(ctx, sink);
  {
    std::lock_guard lk(mu_);
    proc_.reset();
  }
  (*p)->Stop();
  return err;
}

base::Result<module::Info> Module::Describe(const base::Context& ctx) {
  Checked c = launchable();
  if (c.Err) return base::Fail(c.Err);
  auto p = start(ctx, c, false);
  if (!p) return base::Fail(p.error());
  module::Info info = (*p)->Info();
  (*p)->Stop();
  return info;
}

base::Error Module::Check(const base::Context& ctx) {
  Checked c = launchable();
  if (c.Err) return c.Err;
  auto p = start(ctx, c, true);
  if (!p) return p.error();
  (*p)->Stop();
  return {};
}

std::shared_ptr<serve::ModuleProcess> Module::current() const {
  std::lock_guard lk(mu_);
  return proc_;
}

base::Result<std::shared_ptr<serve::ModuleProcess>> Module::running(std::string_view word) const {
  auto p = current();
  if (!p) return base::Fail(serve::ErrNotRunning);
  if (!word.empty() && !p->Offers(word)) return base::Fail(module::NotOffered(word));
  return p;
}

data::Health Module::Health() {
  auto p = current();
  if (!p) {
    data::Health h;
    h.Disconnected = true;
    h.Note = serve::ErrNotRunning.Text();
    return h;
  }
  return p->Health();
}

std::vector<module::Action> Module::Actions() {
  auto p = current();
  return p ? p->Actions() : std::vector<module::Action>{};
}

void Module::AllowActions(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  allowed_ = std::move(ids);
}

base::Result<module::ActionResult> Module::Do(const base::Context& ctx, const module::ActionRequest& req) {
  auto p = running("actions");
  if (!p) return base::Fail(p.error());
  return (*p)->Do(ctx, req);
}

module::Declared Module::DeclaredActions() {
  std::lock_guard lk(mu_);
  return {declared_, known_};
}

std::vector<module::Metric> Module::Metrics() {
  auto p = current();
  return p ? p->Metrics() : std::vector<module::Metric>{};
}

base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  auto p = running("series");
  if (!p) return base::Fail(p.error());
  return (*p)->QuerySeries(ctx, q);
}

base::Result<std::vector<model::Event>> Module::QueryEvents(const base::Context& ctx, const module::EventQuery& q) {
  auto p = running("events");
  if (!p) return base::Fail(p.error());
  return (*p)->QueryEvents(ctx, q);
}

bool Module::RanksTop() {
  auto p = current();
  return p && p->RanksTop();
}

base::Result<model::ChangeSet> Module::Discover(const base::Context& ctx) {
  auto p = running("discover");
  if (!p) return base::Fail(p.error());
  return (*p)->Discover(ctx);
}

base::Error Module::Subscribe(const base::Context& ctx, const data::SeriesQuery& q,
                              const std::function<void(std::vector<data::Series>)>& batch) {
  auto p = running("subscribe");
  if (!p) return p.error();
  return (*p)->Subscribe(ctx, q, batch);
}

base::Result<std::vector<model::EntityRef>> Module::Search(const base::Context& ctx, std::string_view text,
                                                           int64_t limit) {
  auto p = running("search");
  if (!p) return base::Fail(p.error());
  return (*p)->Search(ctx, text, limit);
}

Module::Package Module::Declared() const {
  std::lock_guard lk(mu_);
  return {man_, signer_, known_};
}

pid_t Module::PID() const {
  auto p = current();
  return p ? p->Pid() : 0;
}

Module::Absent Module::Missing() const {
  bool missing = !startDir().has_value();
  return {opts_.Module, opts_.Version, missing};
}

bool Module::RunsNewestOf(std::string_view id) const { return opts_.Module == id && opts_.Version.empty(); }

std::optional<revocation::Entry> Module::Revoked() const {
  std::optional<asked> a;
  {
    std::lock_guard lk(mu_);
    a = last_;
  }
  if (!a) return std::nullopt;
  return revoked(a->revs.get(), a->pkg.Signer, a->pkg.Manifest);
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
const bool registered = [] {
  module::Register("external", New);
  return true;
}();
}  // namespace

bool Registered() { return registered; }

}  // namespace vantrel::remote
