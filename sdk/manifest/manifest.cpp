/*
 * Turns manifest text into a checked Manifest and back into YAML. A strict reader fills the
 * structure from a table of keys, then validate judges the values and the links between kinds and
 * actions. Parse stops there; Fill accepts text without platform and hash, sets them from its
 * arguments and marshals the result. Marshal validates before it builds the node tree, so a
 * manifest that breaks a rule is never emitted. Failures in read text are reported through the
 * reader that decoded it.
 */
#include "sdk/manifest/manifest.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "sdk/manifest/strict.h"

namespace vantrel::manifest {

// The first three are used to build kRules, so they have to stay above it: objects like these are
// initialised in the order of their definitions.
const base::Error ErrTooLarge = base::New("the manifest is too large");
const base::Error ErrNotYAML = base::New("the manifest isn't valid YAML");
const base::Error ErrManyDocuments = base::New("the manifest holds more than one document");
const base::Error ErrReserved = base::New("the namespace is reserved for Vantrel");
const base::Error ErrForeignKind = base::New("the kind is neither a core kind nor in the manifest's namespace");
const base::Error ErrMarketplaceNeeds = base::New("a marketplace package needs it");

// Compares the display fields too, so two entries for the same kind with different labels are
// unequal.
bool operator==(const manifest::Kind& a, const manifest::Kind& b) {
  return a.Kind == b.Kind && a.Label == b.Label && a.Plural == b.Plural && a.Like == b.Like;
}

namespace {

// Shared by the reader of Parse and Fill and by the empty reader in Marshal, so failures from all
// three follow the same rules.
const DocumentRules kRules{
    .name = "manifest",
    .whole = "the manifest",
    .maxBytes = kMaxBytes,
    .tooLarge = ErrTooLarge,
    .notYAML = ErrNotYAML,
    .manyDocuments = ErrManyDocuments,
    .parserMessage = true,
    .showKeys = true,
};

using Field = StrictReader::Field;
using yaml::Node;

// ---- value rules ----

// Plain text of at most n bytes: valid UTF-8, printable characters and the
// ASCII space, none at either end.
bool text(std::string_view s, size_t n) {
  // Empty text fails, which is why callers test optional fields for emptiness first. The emptiness
  // test also has to precede front() and back(), and the UTF-8 check comes before the loop that
  // decodes runes.
  if (s.empty() || s.size() > n || !base::ValidUTF8(s) || s.front() == ' ' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (!base::IsPrint(r.r)) return false;
    // Advances by the bytes of the rune, not by one, so a multi-byte character is judged once and
    // as a whole.
    i += r.size;
  }
  return true;
}

// An absolute https URL of at most 512 bytes, with a host and without spaces or user information.
bool httpsURL(std::string_view s) {
  if (!text(s, 512) || s.find(' ') != std::string_view::npos) return false;
  auto u = base::ParseURL(s);
  if (!u || u->scheme != "https" || u->host.empty() || !u->userInfo.empty()) return false;
  // "https://@host" has empty user information, still user information.
  std::string_view rest = s.substr(s.find("//") + 2);
  // Cuts the text down to the authority, so an @ later in the path, query or fragment is still
  // allowed.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.find('@') == std::string_view::npos;
}

// 1 to 16 lower-case letters and digits, starting with a letter: "amd64" passes, "x86_64" fails on
// the underscore.
bool platform(std::string_view s) {
  if (s.empty() || s.size() > 16 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Lower case only, so one digest has one spelling. Empty input passes; callers check the length
// themselves.
bool hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool idChars(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Slash and plus are allowed, as in "release/1.2+3"; spaces are not.
bool tag(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '/' || c == '-';
  });
}

// Checks the characters, not the grammar: "(MIT OR Apache-2.0)" passes, but so would unbalanced
// parentheses.
bool spdx(std::string_view s) {
  if (!text(s, 64)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-' || c == '(' || c == ')' || c == ' ';
  });
}

// The part before the first slash has to equal ns in full. The term after it admits no slash, so
// with ns "acme" the kind "acme/disk_pool" passes and "acme/a/b" fails.
bool inNamespace(std::string_view kind, std::string_view ns) {
  size_t slash = kind.find('/');
  if (slash == std::string_view::npos || kind.substr(0, slash) != ns) return false;
  std::string_view term = kind.substr(slash + 1);
  if (term.empty() || term.size() > 64) return false;
  return std::all_of(term.begin(), term.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// ---- reading ----

class reader {
 public:
  // When filling, os, arch and sha256 may be missing from the text, because Fill supplies them
  // afterwards.
  explicit reader(bool filling) : r_(kRules), filling_(filling) {}

  // Writes into m as it reads, so after an error m may be partly filled; Parse and Fill then drop
  // it. Only the shape is settled here, the values are left to validate.
  base::Error decode(std::string_view text, Manifest& m) {
    auto root = r_.Document(text);
    if (!root) return root.error();
    // Makes a field callback that stores text in out. It keeps a reference, so out has to outlive
    // the table it is put in; each table here is used up before its target goes out of scope.
    auto str = [this](std::string& out) {
      return [this, &out](const Node& v, const std::string& p) { return r_.Text(v, p, out); };
    };
    const Field top[] = {
        {"id", str(m.ID), true},
        {"name", str(m.Name), true},
        {"description", str(m.Description)},
        {"homepage", str(m.Homepage)},
        {"version", str(m.Version), true},
        {"contract", [&](const Node& v, const std::string& p) { return r_.Integer(v, p, m.Contract); }, true},
        {"namespace", str(m.Namespace), true},
        {"os", str(m.OS), !filling_},
        {"arch", str(m.Arch), !filling_},
        {"sha256", str(m.SHA256), !filling_},
        {"source",
         [&](const Node& v, const std::string& p) {
           // Read into a local and moved over only on success, so m.Source is set exactly when a
           // whole source mapping was read.
           manifest::Source s;
           const Field t[] = {
               {"url", str(s.URL), true},
               {"tag", str(s.Tag), true},
               {"commit", str(s.Commit), true},
               {"licence", str(s.Licence), true},
           };
           if (base::Error err = r_.Mapping(v, p, t)) return err;
           m.Source = std::move(s);
           return base::Error();
         }},
        {"publisher_cert", str(m.PublisherCert)},
        {"kinds",
         [&](const Node& v, const std::string& p) {
           // At most 64 entries; validate repeats the bound. Each entry is built in a local and
           // appended once its mapping has been read without error.
           return r_.List(v, p, 64, [&](const Node& item, const std::string& ip) {
             manifest::Kind k;
             const Field t[] = {
                 {"kind", str(k.Kind), true},
                 {"label", str(k.Label)},
                 {"plural", str(k.Plural)},
                 {"like", str(k.Like)},
             };
             if (base::Error err = r_.Mapping(item, ip, t)) return err;
             m.Kinds.push_back(std::move(k));
             return base::Error();
           });
         }},
        {"actions",
         [&](const Node& v, const std::string& p) {
           return r_.List(v, p, 64, [&](const Node& item, const std::string& ip) {
             manifest::Action a;
             const Field t[] = {
                 {"id", str(a.ID), true},
                 {"title", str(a.Title), true},
                 {"changes", str(a.Changes), true},
                 {"kinds", [&](const Node& kv, const std::string& kp) { return texts(kv, kp, 64, a.Kinds); }, true},
             };
             if (base::Error err = r_.Mapping(item, ip, t)) return err;
             m.Actions.push_back(std::move(a));
             return base::Error();
           });
         }},
        {"network", [&](const Node& v, const std::string& p) { return texts(v, p, 32, m.Network); }},
        {"secrets", [&](const Node& v, const std::string& p) { return r_.Boolean(v, p, m.Secrets); }},
    };
    // The root has the empty path.
    return r_.Mapping(*root, "", top);
  }

  // Hands out the reader after decode, so validate can report against the text it read and Fill
  // can make it forget paths.
  StrictReader& lines() { return r_; }

 private:
  // Appends to out item by item; items read before a failure stay in it.
  base::Error texts(const Node& v, const std::string& p, size_t bound, std::vector<std::string>& out) {
    return r_.List(v, p, bound, [&](const Node& item, const std::string& ip) {
      std::string s;
      if (base::Error err = r_.Text(item, ip, s)) return err;
      out.push_back(std::move(s));
      return base::Error();
    });
  }

  StrictReader r_;
  bool filling_;
};

// ---- validation ----

base::Error validate(const Manifest& m, const StrictReader& r) {
  // Rules run on the finished structure, not on the text, so read, filled and hand-built manifests
  // meet the same ones. The first broken rule is returned, and its path names the field.
  auto bad = [&](std::string_view path) { return r.Fail(path, ErrBounds); };
  if (!ValidID(m.ID)) return bad("id");
  if (!text(m.Name, 64)) return bad("name");
  if (!m.Description.empty() && !text(m.Description, 512)) return bad("description");
  if (!m.Homepage.empty() && !httpsURL(m.Homepage)) return bad("homepage");
  if (!ValidVersion(m.Version)) return bad("version");
  if (m.Contract < 1 || m.Contract > 1000) return bad("contract");
  if (!ValidNamespace(m.Namespace)) return bad("namespace");
  if (!platform(m.OS)) return bad("os");
  if (!platform(m.Arch)) return bad("arch");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  if (m.SHA256.size() != 64 || !hex(m.SHA256)) return bad("sha256");
  if (!m.PublisherCert.empty() && !idChars(m.PublisherCert, 1, 64)) return bad("publisher_cert");
  // The reader already bounds these lists, but a manifest given straight to Marshal never passed
  // through it.
  if (m.Kinds.size() > 64) return bad("kinds");
  if (m.Actions.size() > 64) return bad("actions");
  if (m.Network.size() > 32) return bad("network");
  // Comes after the shape check, so a malformed namespace is reported as out of bounds and only a
  // well-formed one as reserved.
  if (IsReservedNamespace(m.Namespace)) return r.Fail("namespace", ErrReserved);
  if (const auto& s = m.Source) {
    if (!httpsURL(s->URL)) return bad("source.url");
    if (!tag(s->Tag)) return bad("source.tag");
    // Full-length commits only, in lower case; an abbreviated one fails on its length.
    if ((s->Commit.size() != 40 && s->Commit.size() != 64) || !hex(s->Commit)) return bad("source.commit");
    if (!spdx(s->Licence)) return bad("source.licence");
  }
  for (size_t i = 0; i < m.Network.size(); i++)
    if (!text(m.Network[i], 256)) return bad(StrictReader::Item("network", i));
  // The views point into m's strings, which stay unchanged while validate runs. The set also
  // serves the actions below, so this loop has to finish first.
  std::set<std::string_view> kinds;
  for (size_t i = 0; i < m.Kinds.size(); i++) {
    const manifest::Kind& k = m.Kinds[i];
    std::string p = StrictReader::Item("kinds", i);
    if (!IsCoreKind(k.Kind) && !inNamespace(k.Kind, m.Namespace)) return r.Fail(p + ".kind", ErrForeignKind);
    // insert reports false for a kind already in the set, which catches duplicates without a
    // second lookup.
    if (!kinds.insert(k.Kind).second) return r.Fail(p + ".kind", ErrListedTwice);
    // Like can name a core kind only, not another kind of this manifest.
    if (!k.Like.empty() && !IsCoreKind(k.Like)) return r.Fail(p + ".like", ErrForeignKind);
    if (!k.Label.empty() && !text(k.Label, 64)) return bad(p + ".label");
    if (!k.Plural.empty() && !text(k.Plural, 64)) return bad(p + ".plural");
  }
  std::set<std::string_view> actions;
  for (size_t i = 0; i < m.Actions.size(); i++) {
    const manifest::Action& a = m.Actions[i];
    std::string p = StrictReader::Item("actions", i);
    if (!ValidActionID(a.ID)) return bad(p + ".id");
    if (!actions.insert(a.ID).second) return r.Fail(p + ".id", ErrListedTwice);
    if (!text(a.Title, 80)) return bad(p + ".title");
    if (!text(a.Changes, 200)) return bad(p + ".changes");
    // Having the key is not enough: an action has to name at least one kind.
    if (a.Kinds.empty()) return r.Fail(p + ".kinds", ErrMissing);
    if (a.Kinds.size() > 64) return bad(p + ".kinds");
    // Fresh for each action, so two actions may share a kind while one action may not name it
    // twice.
    std::set<std::string_view> seen;
    for (size_t j = 0; j < a.Kinds.size(); j++) {
      std::string kp = StrictReader::Item(p + ".kinds", j);
      // Looks in the manifest's own list, so even a core kind has to be declared under kinds
      // before an action can use it.
      if (!kinds.count(a.Kinds[j])) return r.Fail(kp, ErrForeignKind);
      if (!seen.insert(a.Kinds[j]).second) return r.Fail(kp, ErrListedTwice);
    }
  }
  return {};
}

// ---- writing ----

Node str(std::string_view s) { return Node::String(std::string(s)); }

// Pairs are kept in a vector, so keys stay in the order in which they were added.
void add(std::vector<std::pair<Node, Node>>& pairs, std::string_view key, Node value) {
  pairs.emplace_back(str(key), std::move(value));
}
void addText(std::vector<std::pair<Node, Node>>& pairs, std::string_view key, const std::string& v,
             bool always = true) {
  // Optional fields pass false and vanish when empty; required ones are written regardless.
  if (always || !v.empty()) add(pairs, key, str(v));
}
Node textList(const std::vector<std::string>& items) {
  std::vector<Node> out;
  for (const auto& s : items) out.push_back(str(s));
  return Node::Sequence(std::move(out));
}

// The counterpart of the table in decode, with the same key names. A field added there but not
// here would be lost from what Marshal writes, and so from the text Fill returns.
Node tree(const Manifest& m) {
  std::vector<std::pair<Node, Node>> top;
  addText(top, "id", m.ID);
  addText(top, "name", m.Name);
  addText(top, "description", m.Description, false);
  addText(top, "homepage", m.Homepage, false);
  addText(top, "version", m.Version);
  add(top, "contract", Node::Int(m.Contract));
  addText(top, "namespace", m.Namespace);
  addText(top, "os", m.OS);
  addText(top, "arch", m.Arch);
  addText(top, "sha256", m.SHA256);
  // No source mapping is written when the manifest has none, so an absent source stays absent when
  // read back.
  if (const auto& s = m.Source) {
    std::vector<std::pair<Node, Node>> src;
    addText(src, "url", s->URL);
    addText(src, "tag", s->Tag);
    addText(src, "commit", s->Commit);
    addText(src, "licence", s->Licence);
    add(top, "source", Node::Mapping(std::move(src)));
  }
  addText(top, "publisher_cert", m.PublisherCert, false);
  // An empty list is left out rather than written as an empty sequence.
  if (!m.Kinds.empty()) {
    std::vector<Node> kinds;
    for (const auto& k : m.Kinds) {
      std::vector<std::pair<Node, Node>> kp;
      addText(kp, "kind", k.Kind);
      addText(kp, "label", k.Label, false);
      addText(kp, "plural", k.Plural, false);
      addText(kp, "like", k.Like, false);
      kinds.push_back(Node::Mapping(std::move(kp)));
    }
    add(top, "kinds", Node::Sequence(std::move(kinds)));
  }
  if (!m.Actions.empty()) {
    std::vector<Node> actions;
    for (const auto& a : m.Actions) {
      std::vector<std::pair<Node, Node>> ap;
      addText(ap, "id", a.ID);
      addText(ap, "title", a.Title);
      addText(ap, "changes", a.Changes);
      add(ap, "kinds", textList(a.Kinds));
      actions.push_back(Node::Mapping(std::move(ap)));
    }
    add(top, "actions", Node::Sequence(std::move(actions)));
  }
  if (!m.Network.empty()) add(top, "network", textList(m.Network));
  // Only true is written; without the key, decode leaves the field untouched.
  if (m.Secrets) add(top, "secrets", Node::Bool(true));
  return Node::Mapping(std::move(top));
}

}  // namespace

// Tests presence only, for two fields that validate treats as optional; their form is validate's
// concern. The source is tested first, so a manifest lacking both reports the source.
base::Error Manifest::Marketplace() const {
  if (!Source) return base::Errorf("manifest: source: %w", ErrMarketplaceNeeds);
  if (PublisherCert.empty()) return base::Errorf("manifest: publisher_cert: %w", ErrMarketplaceNeeds);
  return {};
}

// os, arch and sha256 are required here, unlike in Fill. The manifest is returned only after both
// steps succeed.
base::Result<Manifest> Parse(std::string_view text) {
  reader rd(false);
  Manifest m;
  if (base::Error err = rd.decode(text, m)) return base::Fail(err);
  if (base::Error err = validate(m, rd.lines())) return base::Fail(err);
  return m;
}

base::Result<Filled> Fill(std::string_view text, std::string_view os, std::string_view arch,
                          std::string_view sha256) {
  reader rd(true);
  Manifest m;
  if (base::Error err = rd.decode(text, m)) return base::Fail(err);
  // Replaces whatever the text said about the three, so the arguments win even where the text had
  // values.
  m.OS = os;
  m.Arch = arch;
  m.SHA256 = sha256;
  // The three values are the arguments', not the text's: no line is theirs.
  for (std::string_view k : {"os", "arch", "sha256"}) rd.lines().Forget(k);
  // Has to follow the assignments: without them a text lacking the three values would fail on os.
  if (base::Error err = validate(m, rd.lines())) return base::Fail(err);
  // Marshals while m is still whole; it is moved into the result only afterwards. The text and the
  // manifest returned thus come from the same values.
  auto out = Marshal(m);
  if (!out) return base::Fail(out.error());
  return Filled{std::move(*out), std::move(m)};
}

base::Result<std::string> Marshal(const Manifest& m) {
  // This reader has read no document; it is there because validate reports its failures through
  // one.
  StrictReader none(kRules);
  // Validates again even when called from Fill, since any caller may pass a manifest put together
  // by hand.
  if (base::Error err = validate(m, none)) return base::Fail(err);
  auto out = yaml::Emit(tree(m));
  if (!out) return base::Fail(base::Errorf("manifest: %w", out.error()));
  return out;
}

}  // namespace vantrel::manifest
