#pragma once
// The command palette's model: one line in which the person finds entities,
// runs commands with their arguments, goes to places, edits the filter or
// asks the language model. It owns the line editor, takes the application's
// commands, places, world and merge groups, searches them at every edit,
// builds the rows with their headings, match marks and selection into the
// view record that the overlay drawer shows (ui::Palette), and turns Enter
// into an Action that the application carries out. The model draws nothing.
//
// The first byte of the text picks the mode: "/" the filter, "?" asking, ">"
// commands (and, after an ID and a space, a command call with its
// arguments), "@" places, anything else the free mode over entities,
// commands and places. Entities are searched in the background behind the
// Finder; commands, places and values synchronously.
//
// Threads: main thread only. The Finder is the one cross-thread port and
// never blocks.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/command/command.h"
#include "internal/search/fuzzy/fuzzy.h"
#include "internal/search/refreader.h"
#include "internal/search/searcher.h"
#include "internal/ui/lineedit/lineedit.h"
#include "internal/ui/palette_view.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"

namespace vantrel::palette {

// What a row is and, in an Action, what Enter asked for.
using Kind = uint8_t;
inline constexpr Kind KindHeading = 0;
inline constexpr Kind KindEntity = 1;
inline constexpr Kind KindCommand = 2;
inline constexpr Kind KindPlace = 3;
inline constexpr Kind KindValue = 4;
inline constexpr Kind KindFilter = 5;
inline constexpr Kind KindRouted = 6;
inline constexpr Kind KindAsk = 7;

// What Enter asks for; only the fields of its kind are set. Kind 0 is
// nothing to do.
struct Action {
  palette::Kind Kind = KindHeading;
  model::EntityRef Ref;
  bool Add = false;  // add to the selection instead of going there
  std::string Command;
  command::Args Args;
  int64_t Place = 0;  // index into the list given to SetPlaces
  std::string Filter;
  std::string Ask;
  bool operator==(const Action&) const = default;
};

// A command as the palette shows it.
struct Command {
  std::string ID;
  std::string Name;
  std::string Keys;  // the keys bound to it, may be empty
  std::vector<command::Param> Params;
};

struct Place {
  std::string Name, Detail, Right;
};

// A locally routed command.
struct Local {
  std::string Label;
  std::string Command;
  command::Args Args;
};

// The palette's entity search port. Find starts or replaces a search and
// returns at once; Found fills dst and gives true when a search finished
// since the last call. Version is that of the newest generation the index
// has published, so that an answer computed on an older one is asked again
// only once a newer one exists. None of them blocks.
class Finder {
 public:
  virtual ~Finder() = default;
  virtual void Find(std::string_view query) = 0;
  virtual bool Found(search::Answer& dst) = 0;
  virtual uint64_t Version() = 0;
};

using Router = std::function<std::pair<Local, bool>(std::string_view query)>;
// Appends the names of the metrics known in the current world.
using Metrics = std::function<void(std::vector<std::string>&)>;

inline constexpr int kVisibleRows = 12;
inline constexpr const char* kFilterSummary =
    "kind:host,pod  source:demo  status:warn  metric:name  #tag  has:key  key=value  key~text";
inline constexpr const char* kNoProvider = "Ask: set up a provider in config (nl:)";

class Palette {
 public:
  // finder may be null: then no entities are found and nothing is pending.
  explicit Palette(Finder* finder = nullptr);
  Palette(const Palette&) = delete;
  Palette& operator=(const Palette&) = delete;

  void SetCommands(std::vector<Command> cmds);
  void SetSuggested(std::vector<std::string> ids);
  void SetPlaces(std::vector<Place> places);
  void SetWorld(model::SnapshotPtr world);
  void SetGroups(std::shared_ptr<const model::Groups> groups);
  void SetPlatform(std::string_view os) { ed_.SetPlatform(os); }
  void SetRouter(Router r);
  void SetAsk(bool canAsk);
  void SetFilter(std::string filter) { filter_ = std::move(filter); }
  void SetMetrics(Metrics m) { metrics_ = std::move(m); }

  bool IsOpen() const { return open_; }
  bool Pending() const { return open_ && pending_; }
  void Open() { OpenWith({}); }
  void OpenWith(std::string_view text);
  void Close();

  // The Action of the event and whether the palette used it. clip may be null.
  std::pair<Action, bool> Handle(const input::Event& ev, lineedit::Clipboard* clip);
  // Takes a finished entity search; true when the rows changed.
  bool Poll();

  // An ask from the palette started; Asked reports its outcome (empty on
  // success, which closes the palette).
  void Asking();
  void Asked(std::string_view err);

  // The view with the editor's state copied in.
  ui::Palette& View();
  const lineedit::Editor& Editor() const { return ed_; }

 private:
  static constexpr int64_t kBest = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kWorst = std::numeric_limits<int64_t>::min();

  struct item {
    palette::Kind kind = KindHeading;
    int64_t index = 0;
    int64_t score = 0;
  };
  struct mode {
    std::string_view query;
    std::array<bool, 4> sets{};
    bool free() const { return sets[KindEntity]; }
  };
  struct argState {
    int64_t cmd = -1;
    int64_t start = 0;
    std::string param;
    std::string lead;
    std::string query;
    std::vector<std::string> texts;
    std::vector<item> items;
  };
  // A row's marks as runs of marks_, made spans once the rebuild is done.
  struct runs {
    size_t from = 0, n = 0, dfrom = 0, dn = 0;
  };
  struct movedRow {
    palette::Kind kind = KindHeading;
    std::string id;
  };

  static mode modeOf(std::string_view text);
  void search();
  void refresh();
  void rebuild();
  void pickEntities();
  void setSearch(const std::vector<std::string>& list, bool on, std::string_view query, int64_t limit,
                 std::vector<item>& out, palette::Kind kind);
  void commandSearch(std::string_view query, int64_t limit);
  void route(bool free, std::string_view query);
  bool offerAsk(std::string_view query) const;
  void filterCheck();
  void recomputeArgs();
  void callCompletion();
  void filterCompletion();
  bool valueSuggestion();
  Action callRun();
  Action filterRun();
  Action askRun();
  Action run(bool add);
  void complete();
  void move(int delta);
  void scroll();
  int64_t selection();
  std::string_view identity(size_t row, std::string& buf) const;
  std::pair<bool, Action> keyStep(const input::Event& ev);
  model::EntityRef face(const model::EntityRef& ref) const;
  void edited();

  // Rows.
  ui::PaletteRow& addRow(item it);
  void heading(const char* word);
  void entityRow(const item& it);
  void commandRow(const item& it);
  void placeRow(const item& it);
  void valueRow(const item& it);
  void markText(std::string_view text, bool detail);

  bool open_ = false;
  lineedit::Editor ed_;
  std::string text_;
  Finder* finder_ = nullptr;
  model::SnapshotPtr world_;
  std::shared_ptr<const model::Groups> groups_;
  std::vector<Command> cmds_;
  std::vector<std::string> cmdNames_;
  std::vector<std::string> cmdIDs_;
  std::vector<std::string> suggested_;
  std::vector<Place> places_;
  std::vector<std::string> placeNames_;
  search::Searcher s_;
  std::vector<search::SetHit> hits_;
  fuzzy::Matcher m_;
  search::Answer answer_;
  std::string asked_;
  bool pending_ = false;
  std::vector<item> entItems_, idItems_, cmdItems_, placeItems_;
  argState args_;
  std::string filter_;
  Metrics metrics_;
  Router router_;
  Local local_;
  bool routed_ = false;
  bool canAsk_ = false;
  bool sent_ = false;
  std::vector<item> items_;
  std::vector<ui::PaletteRow> spareRows_;  // rows of the last rebuild, reused by addRow
  std::vector<int64_t> marks_;
  std::vector<int64_t> scratch_;
  std::vector<runs> runs_;
  bool moved_ = false;
  movedRow movedTo_;
  ui::Palette view_;
  search::RefReader refs_;  // an entity row's kind and native identifier
  std::string buf_, buf2_;
};

}  // namespace vantrel::palette
