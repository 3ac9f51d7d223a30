/*
 * Turns command rows into tools, gathers tools into a toolbox, and answers calls against it.
 * NewToolbox validates a list and takes it over; after that the list is constant and shared by
 * copies of the box. Check and Call both go through prepare, which finds the tool, decodes the
 * argument text and checks the arguments, so Check reports the same refusal Call would give.
 * Schema asks each parameter for its values while writing, so a spec reflects the moment it was
 * made.
 */
#include "internal/nl/toolbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/format.h"
#include "internal/nl/json_text.h"

namespace vantrel::nl {

namespace {

// Compares against ASCII ranges rather than isalnum, so the locale can't widen the set and a byte
// of a multi-byte character is refused.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Returns a view into the caller's text, so it must be used or copied while that text lives. The
// casts keep bytes above 127 from reaching isspace as negative values, which is undefined.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void appendList(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ',';
    AppendPlainJSONString(out, values[i]);
  }
  out += ']';
}

}  // namespace

base::Result<std::vector<Tool>> Tools(const command::Registry& registry, const Allow& rows,
                                      CommandRun run) {
  std::vector<Tool> tools;
  tools.reserve(rows.size());
  for (const AllowRow& row : rows) {
    const command::Command* cmd = registry.Lookup(row.Command);
    // One missing command fails the whole table, and the tools built so far are dropped.
    if (cmd == nullptr) return base::Fail(base::Errorf("tool %q: no command %q", row.Tool, row.Command));
    Tool t;
    t.Name = row.Tool;
    t.Description = row.Description.empty() ? cmd->Name : row.Description;
    t.Params = cmd->Params;
    t.Frame = true;
    // The closure holds its own copies of run and the command identifier, so the tool outlives
    // rows. The model calls the tool by row.Tool, while run receives row.Command.
    t.Run = [run, id = row.Command](const base::Context&, const command::Args& args) {
      return run(id, args);
    };
    tools.push_back(std::move(t));
  }
  return tools;
}

base::Result<Toolbox> NewToolbox(std::vector<Tool> tools) {
  for (size_t i = 0; i < tools.size(); i++) {
    const Tool& t = tools[i];
    if (!validName(t.Name)) {
      return base::Fail(base::Errorf("tool name %q: want letters, digits, _ or -", t.Name));
    }
    if (!t.Run) return base::Fail(base::Errorf("tool %q has no Run", t.Name));
    // Comparing with earlier entries is enough to meet each pair once; the later of two equal
    // names is the one that fails.
    for (size_t j = 0; j < i; j++) {
      if (tools[j].Name == t.Name) return base::Fail(base::Errorf("tool %q is listed twice", t.Name));
    }
  }
  Toolbox box;
  // Moved only after the loop, which reads tools throughout.
  box.tools_ = std::make_shared<const std::vector<Tool>>(std::move(tools));
  return box;
}

const std::vector<Tool>& Toolbox::List() const {
  // A default-made Toolbox has no list, and the static empty one gives it something to refer to
  // that outlives the call.
  static const std::vector<nl::Tool> none;
  return tools_ ? *tools_ : none;
}

std::vector<ToolSpec> Toolbox::Specs() const {
  std::vector<ToolSpec> specs;
  specs.reserve(List().size());
  // Inside the class scope plain Tool names the lookup method, hence nl::Tool for the type.
  for (const nl::Tool& t : List()) specs.push_back(ToolSpec{t.Name, t.Description, Schema(t.Params)});
  return specs;
}

// The pointer leads into the shared list and stays valid as long as some copy of this Toolbox
// holds it.
const Tool* Toolbox::Tool(std::string_view name) const {
  for (const nl::Tool& t : List()) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

namespace {

struct prepared {
  const Tool* tool = nullptr;
  command::Args args;
  base::Error err;
};

// Stops at the first failure, in the order unknown tool, undecodable text, arguments that don't
// fit. Run may be called on the result only when err is empty.
prepared prepare(const Toolbox& box, const ToolCall& call) {
  prepared p;
  p.tool = box.Tool(call.Name);
  if (p.tool == nullptr) {
    p.err = base::Errorf("no tool %q", call.Name);
    return p;
  }
  base::Result<command::Args> args = decodeArgs(call.Args);
  if (!args) {
    p.err = args.error();
    return p;
  }
  p.args = std::move(*args);
  p.err = command::checkArgs(call.Name, p.tool->Params, p.args, true);
  return p;
}

}  // namespace

base::Error Toolbox::Check(const ToolCall& call) const { return prepare(*this, call).err; }

ToolResult Toolbox::Call(const base::Context& ctx, const ToolCall& call) const {
  ToolResult res;
  res.CallID = call.ID;
  prepared p = prepare(*this, call);
  if (p.err) {
    res.Text = capResult(p.err.Text());
    res.IsError = true;
    return res;
  }
  base::Result<std::string> out = p.tool->Run(ctx, p.args);
  if (!out) {
    res.Text = capResult(out.error().Text());
    res.IsError = true;
    return res;
  }
  res.Text = capResult(std::move(*out));
  return res;
}

std::string capResult(std::string text) {
  if (text.size() <= kMaxResult) return text;
  // Room for the mark is taken out of the limit: 4096 - 12 = 4084 bytes of text at most. text[n]
  // is in range because the text is longer than kMaxResult.
  size_t n = kMaxResult - kCutShort.size();
  // Back to the first byte of the character the cut would split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  text.resize(n);
  text += kCutShort;
  return text;
}

base::Result<command::Args> decodeArgs(std::string_view text) {
  command::Args args;
  if (text.empty()) return args;
  const base::Error notObject = base::New("arguments must be a JSON object");
  // With exceptions turned off, malformed text comes back as a discarded value and shares the
  // error for valid JSON that isn't an object.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail(notObject);
  for (const auto& [name, value] : doc.items()) {
    if (value.is_null()) {
      args.Set(name, "");
    } else if (value.is_string()) {
      args.Set(name, value.get<std::string>());
    } else {
      return base::Fail(base::Errorf("%s must be a string", name));
    }
  }
  return args;
}

std::string Schema(const std::vector<command::Param>& params) {
  std::vector<const command::Param*> byName;
  byName.reserve(params.size());
  for (const command::Param& p : params) byName.push_back(&p);
  // Sorts pointers, leaving params in declared order for the required list below.
  std::stable_sort(byName.begin(), byName.end(),
                   [](const command::Param* a, const command::Param* b) { return a->Name < b->Name; });

  std::string out = R"({"type":"object","properties":{)";
  for (size_t i = 0; i < byName.size(); i++) {
    const command::Param& p = *byName[i];
    std::vector<std::string> values = p.Suggest({});
    std::string description = p.Doc;
    const std::vector<std::string>* examples = nullptr;
    const std::vector<std::string>* enumerated = nullptr;
    if (p.Kind() == command::ValueKind::FreeValues) {
      examples = &values;
    } else if (values.size() > 50) {
      // With an empty Doc the format leaves a leading space, which the trim removes. The string
      // copy is made before the formatted temporary dies.
      description = std::string(trimSpaces(base::Sprintf(
          "%s (one of %d; find them with the search tools)", p.Doc, values.size())));
    } else {
      enumerated = &values;
    }
    if (i > 0) out += ',';
    AppendPlainJSONString(out, p.Name);
    out += R"(:{"type":"string")";
    if (!description.empty()) {
      out += R"(,"description":)";
      AppendPlainJSONString(out, description);
    }
    // An empty list writes no enum, since an enum without values would accept nothing.
    if (enumerated != nullptr && !enumerated->empty()) {
      out += R"(,"enum":)";
      appendList(out, *enumerated);
    }
    if (examples != nullptr && !examples->empty()) {
      out += R"(,"examples":)";
      appendList(out, *examples);
    }
    out += '}';
  }
  out += '}';
  bool anyRequired = std::any_of(params.begin(), params.end(),
                                 [](const command::Param& p) { return p.Required; });
  if (anyRequired) {
    out += R"(,"required":[)";
    bool first = true;
    for (const command::Param& p : params) {
      if (!p.Required) continue;
      if (!first) out += ',';
      first = false;
      AppendPlainJSONString(out, p.Name);
    }
    out += ']';
  }
  out += R"(,"additionalProperties":false})";
  return out;
}

}  // namespace vantrel::nl
