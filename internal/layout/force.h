#pragma once
// The force simulation: velocity steps cooled by a decaying alpha, springs
// along the edges, Barnes–Hut repulsion through a quadtree kept from step to
// step, a pull towards each group's well, a drift that moves each group as
// one body, a cancellation of repulsion far outside other groups and
// grounds, walls around the grounds of other sources, and once per cooling a
// re-pack of the groups with their measured sizes.
//
// Every stored position is snapped to 1/1024 and every order is fixed, so a
// run is reproducible bit for bit. A warm Step allocates nothing unless it
// re-packs.
//
// The quadtree's subtrees, the repulsion and the far-field cancellation of a
// large step run in shares on the Force's own tasks (SetTasks), the
// repulsion and the far field over fixed ranges of bodies; each subtree and
// each body's sum is its own, so the positions are the same bit for bit for
// any number of tasks.
//
// Threads: a Force and its quadtree belong to one thread (the shares of a
// step run on its tasks while Step waits).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/pool.h"
#include "internal/layout/graph.h"
#include "internal/layout/layout.h"

namespace vantrel::layout {

struct jittered {
  double dx, dy, len;
};
// A fixed tiny vector of length 0.001 for coinciding points.
jittered jitter(uint64_t i);
// p turned by th about c.
Vec rotate(Vec p, Vec c, double th);
// The 90th-percentile distance over √0.9; reorders d (at least one).
double bodyRadius(std::span<double> d);

// A quadtree flattened depth-first (children in quadrant order: +1 for
// x ≥ centre, +2 for y ≥ centre), as a structure of arrays. A cell splits
// while it holds two bodies and lies above depth 32; a cell's com is the
// running mean of its bodies in node order. The bodies of a cell's subtree
// are bodies[first, first + mass). The lists only grow.
class quadtree {
 public:
  // False when ctx ended part-way (looked at every kPoll cells); the tree is
  // then unfit for a walk until the next build.
  bool build(std::span<const Vec> pos, const base::Context& ctx = {});
  // The same tree, its subtrees below the top two depths built in up to
  // tasks shares on pool.
  bool build(std::span<const Vec> pos, const base::Context& ctx, base::Pool& pool, int tasks);
  // Cells in use; the lists may be longer.
  size_t size() const { return used_; }

  // What a walk reads of a cell, together in one line of memory.
  struct flatCell {
    double x, y;   // com
    double open2;  // squared distance below which the cell opens; 0 for a leaf
    uint32_t mass;  // bodies below
    uint32_t skip;  // first cell after this one's subtree
  };
  std::vector<flatCell> flat;
  std::vector<uint8_t> depth;
  std::vector<uint32_t> first;  // by cell: its first body
  std::vector<uint32_t> leafOf;  // by node: its leaf
  std::vector<uint32_t> bodies;  // nodes by leaf order, then node index
  std::vector<double> bx, by;  // the bodies' points, in the same order

 private:
  struct stats {
    double m, mx, my;  // running mean
    uint32_t count[4];  // bodies by quadrant
  };
  // The cells one build or one share of a build makes, numbered from 0.
  struct part {
    std::vector<flatCell> flat;
    std::vector<uint8_t> depth;
    std::vector<uint32_t> first;
    size_t used = 0;
    bool stopped = false;
  };
  // A cell and its subtree, split or not, with what its parent's scatter gave.
  struct job {
    uint32_t lo, hi;
    double cx, cy, half;
    int d;
    stats st;
  };
  // Ends with the whole tree in place of flat, depth and first.
  bool start(std::span<const Vec> pos, const base::Context& ctx, job& root);
  void cell(part& out, const job& j);
  // Scatters j's bodies to its children's ranges and gives their jobs.
  size_t scatter(const job& j, job (&kids)[4]);
  void reset(size_t n);

  const base::Context* ctx_ = nullptr;  // during build
  size_t used_ = 0;
  part whole_;
  std::vector<part> parts_;
  std::vector<job> jobs_;
  // A build in shares in depth-first order: a top cell (its job, the item
  // after its subtree) or a part's subtree.
  struct item {
    job j;
    bool top;
    size_t end = 0;
    size_t part = 0;  // a subtree: its part
    uint32_t at = 0;  // its first cell
  };
  std::vector<item> items_;
  std::vector<double> x_[2], y_[2];  // bodies' points, by depth parity
  std::vector<uint32_t> id_[2];
};

// The repulsion is walked once per bunch: the highest cells holding at most
// kBunch bodies (or a deepest leaf holding more). A cell opens when open2
// exceeds its squared distance to the bunch's bounding box; the cells that
// stay closed are split into far ones (that distance at least 15²) and near
// ones, each kept in walk order. Every body of the bunch then sums, in float
// and relative to the bunch's first body, the far cells and after them the
// near ones.
constexpr uint32_t kBunch = 32;

// Scratch for repel, kept so that a warm walk allocates nothing.
struct walk {
  struct farCell {
    float x, y, m;  // com relative to the bunch, −60·alpha·mass
  };
  struct nearCell {
    float x, y, m;  // com relative to the bunch, mass
    uint32_t cell;
  };
  std::vector<uint32_t> kept;  // by lane: the far cells' indexes, then the near ones'
  std::vector<farCell> far;
  std::vector<nearCell> near;
  std::vector<uint32_t> roots;  // the bunches
};

// The bunches of tree in walk order (so by their first bodies).
void bunches(const quadtree& tree, std::vector<uint32_t>& out);

// Adds the Barnes–Hut repulsion at alpha to the velocities of the bodies of
// tree that are not pinned (pinned by node, or empty). False when ctx ended
// part-way (looked at every kPoll / kBunch bunches): some bodies then have
// their share and others not.
bool repel(const quadtree& tree, std::span<const uint8_t> pinned, double alpha, std::span<Vec> vel, walk& w,
           const base::Context& ctx = {});
// The same for the bunches roots only (a list bunches gave, or a run of it).
bool repel(const quadtree& tree, std::span<const uint32_t> roots, std::span<const uint8_t> pinned, double alpha,
           std::span<Vec> vel, walk& w, const base::Context& ctx = {});

class Force {
 public:
  // One simulation step; nothing once settled.
  void Step() { (void)Step(base::Context()); }
  // The same step, looking at ctx between and inside its long loops. False
  // when ctx ended first: positions and alpha are then as before the step
  // and every velocity is zero.
  bool Step(const base::Context& ctx);
  bool Settled() const { return alpha < 0.001; }
  // A copy of the positions.
  Snapshot Positions() const { return Snapshot(pos); }
  void SetPosition(uint32_t node, Vec v);
  void Pin(uint32_t node);
  // Σ |velocity|².
  double Energy() const;
  // How many tasks a step's repulsion and far field may use (1, the
  // default: the calling thread alone).
  void SetTasks(int n);

  // Parts of a step, public for their tests.
  void repack();
  std::vector<room> measure();
  void followLinks(std::vector<Vec>& shift) const;
  void orbit(std::span<const room> kept);
  void face(std::span<const room> kept);
  bool clear(uint32_t source, Vec p) const;
  void turn(uint32_t source, Vec c, double th);

  // The state, read by tests and tools; written by the service only through
  // Pin, SetPosition, alpha and regather.
  std::vector<Vec> pos, vel;
  std::vector<uint32_t> group;  // by node
  std::vector<Vec> wells, drift, centres;  // by group
  std::vector<room> rooms;
  std::vector<uint32_t> source;
  std::vector<room> grounds;  // by source
  bool fenced = false;
  std::vector<uint8_t> measured;
  bool regather = false;
  std::vector<uint8_t> loose;
  std::vector<int64_t> counts;
  std::vector<int64_t> members;  // by source
  std::vector<Edge> edges;
  std::vector<double> strength, bias;
  std::vector<uint8_t> pinned;  // empty until the first Pin
  std::vector<uint8_t> pinnedIn;
  std::vector<uint8_t> lonely;
  double alpha = 1;
  quadtree tree;
  int64_t repacks = 0;

 private:
  friend std::unique_ptr<Force> newAfter(const Force* prev, const Graph& g);
  bool isPinned(size_t i) const { return !pinned.empty() && pinned[i]; }
  bool springs(const base::Context& ctx);
  bool repulse(const base::Context& ctx);
  bool farField(const base::Context& ctx);
  void pull();
  void integrate();

  // Non-loose groups with members, by source, ascending; grounds with members.
  std::vector<std::vector<uint32_t>> near_;
  std::vector<uint32_t> active_;     // nodes that are not pinned
  bool activeStale_ = false;
  walk walk_;
  // Shares for units bodies: at most the tasks, each of kUnitsPerShare or
  // more; makes the pool and the shares' scratch on first need.
  int shares(size_t units);
  static constexpr size_t kUnitsPerShare = 8192;
  int tasks_ = 1;
  std::unique_ptr<base::Pool> pool_;
  std::vector<walk> walks_;  // by share
  std::vector<uint32_t> roots_;
  // A body whose repulsion is cancelled far outside it.
  struct farBody {
    double x, y, r;
    double r2, full2;  // (r + 80)², (r + 161)²
    double nk;         // members · 60 · alpha
  };
  std::vector<farBody> farGroups_;   // near_ in the same order
  std::vector<uint32_t> farFrom_;    // by source: its first in farGroups_
  std::vector<farBody> farGrounds_;  // by source
};

// A simulation of g; groups that prev had placed keep their place.
std::unique_ptr<Force> newAfter(const Force* prev, const Graph& g);

}  // namespace vantrel::layout
