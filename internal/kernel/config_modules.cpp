// The modules section: strict entry reading, duplicate names, and external
// entries that run a first-party program as the built-in kind.
#include <map>

#include "base/format.h"
#include "internal/kernel/config_read.h"
#include "sdk/manifest/valid_action.h"

namespace vantrel::kernel {

namespace {

// The makers' own external module programs and the built-in kinds doing the
// same job (the last three under the former name).
const std::map<std::string, std::string, std::less<>> kFirstParty = {
    {"vantrel-kubernetes", "kubernetes"}, {"vantrel-sql", "sql"},   {"vantrel-file", "file"},
    {"lornwick-kubernetes", "kubernetes"}, {"lornwick-sql", "sql"}, {"lornwick-file", "file"},
};

// Identity links belong to the kernel under this name.
constexpr std::string_view kReservedName = "identity";

// Appends each action to the entry as it passes; the first bad one ends the reading with its own
// line number.
base::Error readActions(const yaml::Node& node, ModuleConfig& m) {
  const yaml::Node& v = node.Resolve();
  if (!v.IsSequence()) return base::Errorf("line %d: actions must be a list, such as [restart, scale]", v.line());
  for (const yaml::Node& item : v.Content()) {
    const yaml::Node& a = item.Resolve();
    if (!a.IsScalar() || !manifest::ValidActionID(a.value())) {
      return base::Errorf("line %d: action %q: want lower-case letters, digits and dashes", a.line(), a.value());
    }
    // Compared with those already accepted, so [restart, restart] fails at the second item.
    for (const auto& have : m.Actions) {
      if (have == a.value()) return base::Errorf("line %d: action %q is named twice", a.line(), a.value());
    }
    m.Actions.push_back(a.value());
  }
  return {};
}

// One entry; gathered is set when the YAML reader found a wrong type, which
// ends the entry but not the list.
base::Error readModule(const yaml::Node& node, ModuleConfig& m, yaml::ErrorList& errs, bool& gathered) {
  const yaml::Node& n = node.Resolve();
  if (!n.IsMapping()) return base::Errorf("line %d: module must be a mapping with kind and name", n.line());
  m.Line = n.line();
  for (const auto& [k, v] : n.Pairs()) {
    const std::string& key = k.value();
    // DecodeInto records a wrong type in errs, so growth of the list is how this loop notices it.
    size_t before = errs.size();
    if (key == "kind") {
      yaml::DecodeInto(v, m.Kind, errs);
    } else if (key == "name") {
      yaml::DecodeInto(v, m.Name, errs);
    } else if (key == "options") {
      m.Options = v;
    } else if (key == "actions") {
      // The line of the key, not of the list, which may start further down.
      m.ActionsLine = k.line();
      if (base::Error err = readActions(v, m)) return err;
    } else {
      return base::Errorf("line %d: unknown module field %q (want kind, name, options or actions)", k.line(), key);
    }
    if (errs.size() != before) {
      // Leaving here also skips the check for missing fields, so a kind of the wrong type is not
      // reported a second time as absent.
      gathered = true;
      return {};
    }
  }
  // Checked after the loop because the keys may come in any order; an empty string counts as
  // missing.
  if (m.Kind.empty() || m.Name.empty()) return base::Errorf("line %d: module needs both kind and name", m.Line);
  if (m.Name == kReservedName) {
    return base::Errorf("line %d: module name %q is reserved for identity links", m.Line, m.Name);
  }
  return {};
}

}  // namespace

base::Error readModules(const yaml::Node& node, std::vector<ModuleConfig>& out, yaml::ErrorList& errs) {
  return readList(node, out, errs, "[]kernel.ModuleConfig", readModule);
}

// Collects every repeated name instead of stopping at the first.
base::Error validateModules(const std::vector<ModuleConfig>& modules) {
  std::map<std::string, int, std::less<>> lastLine;
  std::vector<base::Error> problems;
  for (const auto& m : modules) {
    auto [it, fresh] = lastLine.try_emplace(m.Name, m.Line);
    if (!fresh) {
      problems.push_back(base::Errorf("line %d: module name %q already used on line %d", m.Line, m.Name, it->second));
      it->second = m.Line;
    }
  }
  return base::Join(problems);
}

// Cuts a command down to its bare program name: both /opt/bin/vantrel-sql and
// C:\bin\vantrel-sql.EXE give vantrel-sql. Either slash separates folders, whatever the platform.
std::string programName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A name that is nothing but .exe is kept, so stripping never leaves an empty string.
  if (name.size() > 4) {
    std::string_view ext = name.substr(name.size() - 4);
    // Setting bit 0x20 turns an ASCII capital into its small letter, so E (0x45) matches e (0x65).
    bool exe = ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
    if (exe) name.remove_suffix(4);
  }
  return std::string(name);
}

// Switches external entries that start a program listed in kFirstParty to the matching built-in
// kind, and returns one record for each switched entry.
std::vector<BuiltIn> runBuiltIn(std::vector<ModuleConfig>& modules) {
  std::vector<BuiltIn> out;
  for (auto& m : modules) {
    if (m.Kind != "external") continue;
    // Local to the entry and then discarded: options that do not read leave the entry external and
    // raise no error here.
    yaml::ErrorList errs;
    yaml::MappingReader r(m.Options, "external.Options", errs, yaml::MappingReader::Mode::Lenient);
    std::vector<std::string> command;
    r.Read("command", command);
    yaml::Node inner = r.Get("options");
    if (r.Finish() || command.empty()) continue;
    // Only the first word of the command decides, and the match is exact, so vantrel-sql-old stays
    // external.
    auto kind = kFirstParty.find(programName(command[0]));
    if (kind == kFirstParty.end()) continue;
    m.Kind = kind->second;
    // The nested options replace the outer ones, so the built-in kind sees its own settings
    // without the command around them.
    m.Options = inner;
    out.push_back(BuiltIn{m.Name, m.Kind});
  }
  return out;
}

// The kind shown is the one after the switch: an entry db that ran vantrel-sql reads "db runs
// built in: set kind: sql".
std::string Config::BuiltInNote() const {
  std::string out;
  for (const auto& b : BuiltIn) {
    if (!out.empty()) out += "; ";
    out += b.Name + " runs built in: set kind: " + b.Kind;
  }
  return out;
}

}  // namespace vantrel::kernel
