#pragma once
// The sources panel's model: one row per configured source with its state,
// a cursor, the package just installed and a note; the keys and clicks that
// ask the shell to turn a source on or off or to show it in Grid. Also the
// rows that say what a module package declares and what a newer version in
// the index would change; those texts come from manifests and the index, so
// they lose control and bidi characters and are cut at kMaxRow characters.
//
// Every setter answers whether anything shown changed.
//
// Threads: main thread only for the panel; the free functions are pure.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/input/input.h"
#include "internal/ui/panels_view.h"
#include "sdk/manifest/manifest.h"

namespace vantrel::sources {

// What a key or click asks the shell for.
enum class Outcome : uint8_t { None = 0, Toggle = 1, Show = 2 };

class Panel {
 public:
  bool IsOpen() const { return open_; }
  void Open() { open_ = true; }
  // Closing forgets the installed package; rows and cursor stay.
  void Close();

  ui::Sources& View() { return view_; }
  const ui::Sources& View() const { return view_; }

  // Replaces the rows in the view's storage; the cursor is kept within them.
  bool Set(const std::vector<ui::SourceRow>& rows);
  bool SetInstalled(const ui::SourceRow& row);
  bool SetNote(std::string_view note);

  // (outcome, the cursor row's name, handled); a closed panel takes nothing.
  std::tuple<Outcome, std::string, bool> Key(input::Key key);
  // A press on a row: the cursor moves there and its source is turned.
  std::tuple<Outcome, std::string> Click(int row);

 private:
  std::string name() const;

  bool open_ = false;
  ui::Sources view_;
};

// A row longer than this many characters keeps kMaxRow − 1 and "…".
inline constexpr size_t kMaxRow = 120;

// What a module package declares: its signer (empty while not yet known)
// and its manifest.
struct Declaration {
  std::string Signer;
  manifest::Manifest Manifest;

  std::vector<std::string> Rows() const;
};

// A module as the signed index lists it.
struct Module {
  std::string ID;
  std::string Version;
  int64_t Contract = 0;
  std::vector<std::string> Actions;  // action ids
  std::vector<std::string> Kinds;
  std::vector<std::string> Network;
  bool Secrets = false;
};

// An installed module against a newer version of it in the index; Speaks is
// the module contract's major version this program speaks.
struct Change {
  manifest::Manifest Installed;
  Module Newer;
  int64_t Speaks = 1;

  std::vector<std::string> Rows() const;
};

// For each index module, in the index's order, whose version is newer than
// the first installed manifest with its id.
std::vector<Change> Newer(const std::vector<manifest::Manifest>& installed, const std::vector<Module>& index,
                          int64_t speaks);

}  // namespace vantrel::sources
