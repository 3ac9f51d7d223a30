#pragma once
// The model acts through tools: named operations with text parameters,
// described to the model by a JSON schema and run with the arguments it
// gives. Tools turns rows of the command table into tools; a Toolbox
// validates one request's tools, writes their specs, and checks and runs
// calls, turning every failure into a result flagged as an error.
//
// Threads: tools and toolboxes are built on the main thread. Specs and Check
// read the parameters' live value lists, and Frame tools move the view, so
// those run on the main thread; a tool without Frame runs on the request's
// task and reads only shared immutable data. A Toolbox is an immutable
// value once made; copies share its list.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/command.h"
#include "internal/nl/provider.h"

namespace vantrel::nl {

// The most bytes of one result; a longer one is cut and marked.
inline constexpr size_t kMaxResult = 4096;
inline constexpr std::string_view kCutShort = "\n[cut short]";

using ToolRun = std::function<base::Result<std::string>(const base::Context&, const command::Args&)>;

struct Tool {
  std::string Name;  // letters, digits, _ or -, 1 to 64 of them
  std::string Description;
  std::vector<command::Param> Params;
  bool Frame = false;  // moves the view: main thread, asks first when confirming
  ToolRun Run;
};

// One row of a table that turns commands into tools.
struct AllowRow {
  std::string Tool;
  std::string Command;
  std::string Description;  // empty: the command's one-line name
};
using Allow = std::vector<AllowRow>;

// Runs a command as a tool: its identifier and arguments.
using CommandRun = std::function<base::Result<std::string>(std::string_view, const command::Args&)>;

// One Frame tool per row; fails at the first row whose command is missing.
[[nodiscard]] base::Result<std::vector<Tool>> Tools(const command::Registry& registry,
                                                    const Allow& rows, CommandRun run);

class Toolbox {
 public:
  Toolbox() = default;
  const std::vector<nl::Tool>& List() const;
  // One spec per tool, in order. Main thread: runs value lists.
  std::vector<ToolSpec> Specs() const;
  // The tool of that name, or nullptr.
  const nl::Tool* Tool(std::string_view name) const;
  // What running the call would fail on before its tool runs.
  [[nodiscard]] base::Error Check(const ToolCall& call) const;
  // Never fails: failures come back as results flagged as errors.
  ToolResult Call(const base::Context& ctx, const ToolCall& call) const;

 private:
  friend base::Result<Toolbox> NewToolbox(std::vector<nl::Tool> tools);
  std::shared_ptr<const std::vector<nl::Tool>> tools_;
};

// Fails at the first bad name, missing Run or repeated name.
[[nodiscard]] base::Result<Toolbox> NewToolbox(std::vector<Tool> tools);

// The JSON schema of a parameter list, compact.
std::string Schema(const std::vector<command::Param>& params);

// Decodes a call's argument text: empty gives no arguments; otherwise a JSON
// object whose members are strings (null reads as the empty text).
[[nodiscard]] base::Result<command::Args> decodeArgs(std::string_view args);

// Caps a result text at kMaxResult bytes, cut at a character's start.
std::string capResult(std::string text);

}  // namespace vantrel::nl
