// The tools the agent gets: the socket's tools that leave the view alone,
// then navigate, ask, propose_action and list_windows.
#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strconv.h"
#include "internal/control/mcp/bridge.h"

namespace vantrel::mcp {

namespace {

// navigate's arguments: each sets one parameter of one command; the
// commands run in the order of their first row.
struct navigateRow {
  // The name the agent uses, which need not be the name of the command's parameter.
  const char* argument;
  const char* command;
  const char* param;
};
constexpr std::array<navigateRow, 6> kNavigate = {{
    {"filter", "filter.set", "text"},
    {"window", "time.last", "span"},
    {"until", "time.last", "until"},
    {"focus", "view.focus", "ref"},
    {"lens", "lens.show", "lens"},
    {"place", "geo.show", "place"},
}};

constexpr const char* kAskDescription =
    "Ask Vantrel's own language model a question about what it shows, answered when it is done. The owner sees "
    "the question and answer in the app. Needs a model configured in the app.";
constexpr const char* kListWindowsDescription =
    "List the app's windows, numbered from 1: each one's lens and focus, which it follows, and which was used "
    "last. Every other tool acts in the window in_window names, or the one used last.";
constexpr const char* kInWindowDescription = "the window to act in, from list_windows; the one used last if left out";
constexpr const char* kBadWindow = "in_window must be a window's number, from 1";

doc tool(const std::string& name, const std::string& description, doc schema) {
  return objectOf({{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}});
}

// A missing value and one that is not a text both give an empty text, so callers can compare
// without checking first.
std::string textOf(const doc* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// An argument's value as text; nothing for null.
base::Result<std::optional<std::string>> valueText(const std::string& name, const doc& v) {
  // Whole numbers have cases of their own so that they never pass through a double, which would
  // round 9007199254740993 to 9007199254740992.
  switch (v.type()) {
    case doc::value_t::null:
      return std::nullopt;
    case doc::value_t::string:
      return v.get<std::string>();
    case doc::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case doc::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case doc::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case doc::value_t::number_float:
      return base::FormatFloat(v.get<double>(), 'f', -1);
    default:
      // Lists and objects end here, since a command's parameter is sent as one plain text.
      return base::Fail(base::Errorf("%s must be a text, a number or a boolean", name));
  }
}

doc stringsDoc(const std::map<std::string, std::string>& m) {
  doc out = doc::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The items of a list answer, each an object.
base::Result<std::vector<doc>> listOf(const base::Result<doc>& got, const char* op) {
  // An earlier failure is passed on as it is, so that an exchange's result can be handed straight
  // in. An empty list is a valid answer.
  if (!got) return base::Fail(got.error());
  if (!got->is_array()) return base::Fail(base::Errorf("the app's %s answer is not a list", op));
  std::vector<doc> out;
  for (const doc& e : *got) {
    if (!e.is_object()) return base::Fail(base::Errorf("the app's %s answer holds a row that is not an object", op));
    out.push_back(e);
  }
  return out;
}

}  // namespace

// Builds navigate's schema out of the app's own commands: each argument takes over the schema of
// the parameter it sets, so its description and limits stay the app's. If a command or parameter
// of the table is missing, the tool cannot be built and the whole list fails.
base::Result<doc> navigateTool(const std::vector<doc>& commands) {
  doc props = doc::object();
  std::vector<std::string> names;
  std::vector<std::string> seen;
  for (const navigateRow& row : kNavigate) {
    const doc* cmd = nullptr;
    for (const doc& c : commands) {
      // The search does not stop at a match, so of two commands with one id the later counts.
      if (textOf(memberOf(c, "id")) == row.command) cmd = &c;
    }
    if (!cmd) return base::Fail(base::Errorf("the app has no %s command", row.command));
    const doc* schema = memberOf(*cmd, "schema");
    const doc* params = schema ? memberOf(*schema, "properties") : nullptr;
    const doc* param = nullptr;
    if (params && params->is_object()) {
      for (const auto& [k, v] : params->get_ref<const doc::object_t&>()) {
        if (k == row.param) param = &v;
      }
    }
    if (!param) return base::Fail(base::Errorf("%s takes no %s", row.command, row.param));
    props[row.argument] = *param;
    // Names each command once though time.last has two rows: six rows give five names in the
    // description.
    if (std::find(seen.begin(), seen.end(), row.command) == seen.end()) {
      seen.push_back(row.command);
      std::string name = textOf(memberOf(*cmd, "name"));
      // A command without a name is listed by its id.
      names.push_back(name.empty() ? std::string(row.command) : name);
    }
  }
  std::string description = "Move the app's view in one call; give any of the arguments. In order: ";
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) description += "; ";
    description += names[i];
  }
  description += ". place shows Geo there. It answers with where the view is now.";
  // Extra properties are ruled out here, and navigate itself refuses them too, as an agent may not
  // keep to the schema.
  doc schema = objectOf({{"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}});
  return tool("navigate", description, sortedDoc(schema));
}

// Returns a copy of the schema with in_window among its properties. A tool without any schema
// arrives here as null and is refused, which fails the whole list.
base::Result<doc> withWindow(const doc& schema) {
  if (!schema.is_object()) return base::Fail(base::New("the schema is not a JSON object"));
  doc out = sortedDoc(schema);
  // operator[] adds a null for a missing key, so missing and null properties are both turned into
  // an empty object.
  doc& props = out["properties"];
  if (props.is_null()) props = doc::object();
  if (!props.is_object()) return base::Fail(base::New("the schema's properties are not a JSON object"));
  // Replaces a property of the same name if the tool has one; takeWindow removes that argument
  // from every call it sees, so the tool could not receive it anyway.
  props["in_window"] = objectOf({{"type", "integer"}, {"minimum", 1}, {"description", kInWindowDescription}});
  // Sorted again because new keys were added at the end.
  return sortedDoc(out);
}

// Splits the window from the tool's own arguments: {"lens":"grid","in_window":2} gives
// {"lens":"grid"} and 2. Without in_window the window is 0. Arguments that are not an object pass
// through unchanged, for the tool to judge.
base::Result<takenWindow> takeWindow(const std::optional<doc>& arguments) {
  takenWindow out{arguments, 0};
  if (!arguments || !arguments->is_object()) return out;
  const doc* given = nullptr;
  doc rest = doc::object();
  for (const auto& [k, v] : arguments->get_ref<const doc::object_t&>()) {
    if (k == "in_window") given = &v;
    else rest.get_ref<doc::object_t&>().emplace_back(k, v);
  }
  if (!given) return out;
  // The parser stores a whole number without a minus sign as unsigned, and is_number_integer is
  // true for both kinds, hence two branches. The upper bound keeps the cast from turning negative.
  // 0, 2.0, "2" and null are all refused.
  if (given->is_number_unsigned() && given->get<uint64_t>() >= 1 &&
      given->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out.window = static_cast<int64_t>(given->get<uint64_t>());
  } else if (given->is_number_integer() && !given->is_number_unsigned() && given->get<int64_t>() >= 1) {
    out.window = given->get<int64_t>();
  } else {
    return base::Fail(base::New(kBadWindow));
  }
  // A call with nothing but in_window goes on as one without arguments, not with an empty object.
  if (rest.empty()) out.arguments.reset();
  else out.arguments = std::move(rest);
  return out;
}

// Turns the arguments into the texts a command takes: {"n":3,"on":true,"x":null} gives n as "3"
// and on as "true", and x is left out.
base::Result<std::map<std::string, std::string>> stringArgs(const std::optional<doc>& arguments) {
  std::map<std::string, std::string> out;
  if (!arguments) return out;
  if (!arguments->is_object()) return base::Fail(base::New("arguments must be an object"));
  for (const auto& [k, v] : arguments->get_ref<const doc::object_t&>()) {
    auto t = valueText(k, v);
    if (!t) return base::Fail(t.error());
    // The outer result is a success by now; the inner optional is empty for null. Should a key
    // come twice the later value counts, so a null also removes an earlier one.
    if (*t) out[k] = **t;
    else out.erase(k);
  }
  return out;
}

// Asks the app for its tools and commands on every call, so the list follows what the app has now.
// It is all or nothing: one unusable row or missing command fails the request instead of giving a
// shorter list.
base::Result<doc> mcpServer::listTools(const base::Context& ctx) {
  auto tools = listOf(exchange(ctx, dial_, {.op = "tools"}), "tools");
  if (!tools) return base::Fail(tools.error());
  auto commands = listOf(exchange(ctx, dial_, {.op = "commands"}), "commands");
  if (!commands) return base::Fail(commands.error());

  std::vector<doc> listed;
  for (const doc& t : *tools) {
    const doc* moves = memberOf(t, "moves_view");
    // Only a plain true leaves a tool out; when the mark is missing or is something else, the tool
    // is kept.
    if (moves && moves->is_boolean() && moves->get<bool>()) continue;
    const doc* schema = memberOf(t, "schema");
    listed.push_back(tool(textOf(memberOf(t, "name")), textOf(memberOf(t, "description")), schema ? *schema : doc()));
  }
  auto nav = navigateTool(*commands);
  if (!nav) return base::Fail(nav.error());
  listed.push_back(std::move(*nav));
  doc question = objectOf({{"type", "string"}, {"description", "the question"}});
  listed.push_back(tool("ask", kAskDescription,
                        sortedDoc(objectOf({{"type", "object"},
                                            {"properties", objectOf({{"question", question}})},
                                            {"required", doc::array({"question"})},
                                            {"additionalProperties", false}}))));
  // Points into commands, which must stay unchanged until the schema has been copied below.
  const doc* run = nullptr;
  for (const doc& c : *commands) {
    if (textOf(memberOf(c, "id")) == "action.run") run = &c;
  }
  if (!run) return base::Fail(base::New("the app has no action.run command"));
  const doc* runSchema = memberOf(*run, "schema");
  listed.push_back(tool("propose_action",
                        textOf(memberOf(*run, "name")) +
                            ". It only opens the confirm panel: it runs if the owner presses Y there.",
                        runSchema ? *runSchema : doc()));

  // Everything listed so far gets in_window. list_windows is added after this loop because it has
  // no window to act in.
  doc out = doc::array();
  for (doc& t : listed) {
    auto schema = withWindow(t["inputSchema"]);
    // The error names the tool, since one bad schema stops the whole list.
    if (!schema) return base::Fail(base::Errorf("%s: %w", t["name"].get<std::string>(), schema.error()));
    t["inputSchema"] = std::move(*schema);
    out.push_back(std::move(t));
  }
  out.push_back(tool("list_windows", kListWindowsDescription,
                     sortedDoc(objectOf({{"type", "object"},
                                         {"properties", doc::object()},
                                         {"additionalProperties", false}}))));
  return objectOf({{"tools", std::move(out)}});
}

// A failed call is still a normal result, with isError set and the reason as its text, so that the
// agent's model can read why.
doc mcpServer::callTool(const base::Context& ctx, const std::string& name, const std::optional<doc>& arguments) {
  auto got = callIn(ctx, name, arguments);
  bool failed = !got;
  std::string said = got ? *got : got.error().Text();
  // Looked at after the call, so once the context has ended even an answer that did arrive is
  // replaced.
  if (ctx.Done()) {
    said = kClosing;
    failed = true;
  }
  doc content = doc::array();
  content.push_back(objectOf({{"type", "text"}, {"text", said}}));
  return objectOf({{"content", std::move(content)}, {"isError", failed}});
}

base::Result<std::string> mcpServer::callIn(const base::Context& ctx, const std::string& name,
                                            const std::optional<doc>& arguments) {
  // Null arguments count as none.
  std::optional<doc> args = arguments;
  if (args && args->is_null()) args.reset();
  // Comes before takeWindow, so whatever arguments list_windows is given are ignored.
  if (name == "list_windows") return text(ctx, dial_, {.op = "windows"});
  auto taken = takeWindow(args);
  if (!taken) return base::Fail(taken.error());
  if (name == "navigate") return navigate(ctx, taken->arguments, taken->window);
  if (name == "propose_action") {
    auto strs = stringArgs(taken->arguments);
    if (!strs) return base::Fail(strs.error());
    // Sent as a run of action.run with every value as text, and without args when none are left.
    // The answer only says what was proposed; the confirmation happens in the app.
    controlRequest r{.op = "run", .window = taken->window, .command = "action.run"};
    if (!strs->empty()) r.args = stringsDoc(*strs);
    return text(ctx, dial_, r);
  }
  if (name == "ask") return text(ctx, dial_, {.op = "ask", .window = taken->window, .args = taken->arguments});
  // Any other name goes to the app as it came, with its arguments kept as JSON. The bridge holds
  // no list of names, so the app answers for an unknown one.
  return text(ctx, dial_, {.op = "tool", .window = taken->window, .tool = name, .args = taken->arguments});
}

base::Result<std::string> mcpServer::navigate(const base::Context& ctx, const std::optional<doc>& arguments,
                                              int64_t window) {
  // Points into arguments, which the caller keeps alive through the call. Unknown names are
  // refused before any request is sent.
  std::map<std::string, const doc*> given;
  if (arguments) {
    if (!arguments->is_object()) return base::Fail(base::New("navigate's arguments must be an object"));
    for (const auto& [k, v] : arguments->get_ref<const doc::object_t&>()) {
      bool known = std::any_of(kNavigate.begin(), kNavigate.end(), [&](const navigateRow& r) { return k == r.argument; });
      if (!known) return base::Fail(base::Errorf("navigate takes no %s", k));
      given[k] = &v;
    }
  }
  // A list, not a map, so that the commands keep the order of kNavigate whatever order the agent
  // wrote. It is complete before the first request goes out, so a bad value moves nothing.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> runs;
  for (const navigateRow& row : kNavigate) {
    auto it = given.find(row.argument);
    if (it == given.end()) continue;
    auto t = valueText(row.argument, *it->second);
    if (!t) return base::Fail(t.error());
    // A null counts as not given, so {"lens":null} alone ends in the error below.
    if (!*t) continue;
    auto cmd = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == row.command; });
    if (cmd == runs.end()) {
      runs.emplace_back(row.command, std::map<std::string, std::string>{});
      // Adding may move the list's storage, so the position is taken anew.
      cmd = runs.end() - 1;
    }
    cmd->second[row.param] = **t;
  }
  if (runs.empty()) return base::Fail(base::New("navigate needs one of filter, window, until, focus, lens or place"));
  std::string last;
  // Stops at the first failure and takes nothing back: when filter and focus are given and
  // view.focus fails, the filter stays set. The error starts with the command that failed.
  for (const auto& [command, params] : runs) {
    auto got = text(ctx, dial_, {.op = "run", .window = window, .command = command, .args = stringsDoc(params)});
    if (!got) return base::Fail(base::Errorf("%s: %w", command, got.error()));
    // Each answer replaces the one before, as only the last tells where the view ended up.
    last = std::move(*got);
  }
  return last;
}

}  // namespace vantrel::mcp
