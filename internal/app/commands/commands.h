#pragma once
// The application's built-in command vocabulary: the parameter declarations
// they share, the default key table, the commands closed to the control
// socket, and cmdHooks, where a command goes when the piece it needs is
// absent from the application object (no palette, no lens of that name),
// each operation named by what it stands for. The base class does nothing
// and answers errNotBuilt; a test records what reaches it.
//
// Threads: the main thread only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/command/command.h"
#include "internal/command/keymap.h"
#include "internal/scene/camera.h"
#include "sdk/model/ref.h"

namespace vantrel::data {
struct Filter;
}

namespace vantrel::app {

class pane;

// What an operation of an absent piece answers; the command table turns it
// into "<command id> is not in this build yet".
extern const base::Error errNotBuilt;

class cmdHooks {
 public:
  virtual ~cmdHooks() = default;
  // An operation of a piece that is not here, with the command's arguments;
  // errNotBuilt unless a subclass fills it.
  virtual base::Error call(std::string_view /*op*/, const command::Args&) { return errNotBuilt; }
  // The check and the current values of a value kind those pieces own
  // ("bookmark", "bookmark name", "file", "module file", "module id",
  // "action", "flow choice", "geo place", "metric", "metric kind",
  // "measure", "instance").
  virtual base::Error check(std::string_view /*kind*/, std::string_view /*value*/) { return {}; }
  virtual void list(std::string_view /*kind*/, std::vector<std::string>& /*out*/) {}
  // The topology lens's camera framing what a filter matches, or centred on
  // an entity; none when the lens cannot give one.
  virtual std::optional<scene::Place> fitPlace(pane& p, const data::Filter& f);
  virtual std::optional<scene::Place> focusPlace(pane& p, const model::EntityRef& ref);
  // The measures the treemap offers for the current world.
  virtual void measures(std::vector<std::string>&) {}
};

// The 73 default bindings, in order.
const std::vector<command::DefaultBinding>& defaultKeys();
// The identifiers of the commands whose row closes them to control, in order.
std::vector<std::string> closedToControl(const command::Registry& reg);
// Empty when the control socket may run id; else "%s is not open to control".
[[nodiscard]] base::Error controlRefusal(const command::Registry& reg, std::string_view id);
// No error when the text is a span.
[[nodiscard]] base::Error checkUntil(std::string_view text);
// The example time the "until" checks name.
const char* kUntilExample();
// The measure a word names among names, or empty.
std::string measureFor(std::string_view word, const std::vector<std::string>& names);
// The severity after level, debug after critical.
std::string nextSeverity(std::string_view level);

}  // namespace vantrel::app
