#pragma once
// A flow diagram's layout: nodes joined by weighted links are put into
// columns from left to right (cycles broken by setting the weakest link of
// each aside as a back link), each column is ordered to reduce crossings, the
// largest scale (pixels per unit of rate) at which every column fits the area
// is found, and each node gets its rectangle and each link its band ends.
// `Narrow` picks the links within a depth of one node.
//
// A Layout is reusable: its lists only grow, so laying out again allocates
// nothing once warm. Threads: one thread at a time; nothing is locked.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "internal/draw/geom.h"

namespace vantrel::sankey {

struct Link {
  int32_t From = 0;
  int32_t To = 0;
  double Rate = 0;  // 0 or more, finite; any unit
};

struct Node {
  draw::Rect Rect;  // zero for a node without links
  int32_t Column = 0;
  bool Shown = false;  // the node has at least one link
};

// Band i belongs to link i: its top at the source's right edge (X0, Y0) and
// at the target's left edge (X1, Y1).
struct Band {
  float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  float Width = 0;
  bool Thin = false;  // the rate would have been narrower than MinBand
  bool Back = false;  // set aside to break a cycle (self links too)
};

struct Options {
  draw::Rect Area;
  float NodeWidth = 0;
  float Gap = 0;      // between the nodes of a column
  float MinBand = 0;  // the narrowest band
  int Sweeps = 0;     // ordering passes; below 1 means 6
};

class Layout {
 public:
  std::vector<Node> Nodes;  // one per node
  std::vector<Band> Bands;  // one per link, in link order
  int Columns = 0;
  float Scale = 0;   // pixels per unit of rate
  float Height = 0;  // the tallest column with its gaps; may exceed Area.H

  // Lays out n nodes and the links in o.Area. A link out of range or with a
  // negative, infinite or not-a-number rate fails and changes nothing.
  [[nodiscard]] base::Error Place(int n, std::span<const Link> links, const Options& o);
  // Place in two halves. Arrange: the columns (Nodes' Column and Shown,
  // Columns) and their order, with o's Sweeps; the rectangles and bands are
  // zero until Respace. Respace: for what the last successful Arrange or
  // Place arranged, n and links the same, the scale, the rectangles and the
  // bands in o (its Gap, MinBand and Area may differ from the arranging
  // one's, which columns and order do not depend on). Both fail like Place;
  // Respace too when n or the count of links differs from the arranged.
  [[nodiscard]] base::Error Arrange(int n, std::span<const Link> links, const Options& o);
  [[nodiscard]] base::Error Respace(int n, std::span<const Link> links, const Options& o);

  // Appends, ascending, the links within depth steps of node (downstream
  // along outgoing links, upstream along incoming). Invalid input (node or a
  // link outside 0..n−1, a bad rate) leaves out unchanged.
  std::vector<int32_t>& Narrow(int n, std::span<const Link> links, int32_t node, int depth,
                               std::vector<int32_t>& out);

 private:
  struct adjacency {
    std::vector<int32_t> start;  // n + 1 offsets
    std::vector<int32_t> items;
    std::span<int32_t> row(int32_t v) {
      return {items.data() + start[v], static_cast<size_t>(start[v + 1] - start[v])};
    }
  };
  struct frame {
    int32_t v;
    int32_t next;
    int32_t weaker;  // the nearest lower depth whose link is weaker, 0 for none
  };
  struct dfsState {
    std::vector<uint8_t> state;  // 0 not seen, 1 on the path, 2 finished
    std::vector<int32_t> via;
    std::vector<frame> call;
    std::vector<int32_t> depth;  // of each node on the path
    std::vector<int32_t> backs;  // ascending depths of path links set back
  };
  struct walkState {
    std::vector<int32_t> dist;
    std::vector<int32_t> queue;
    std::vector<uint8_t> keep;
  };

  static bool valid(int n, std::span<const Link> links);
  void fill(adjacency& a, int rows, int count, bool byTarget);
  void breakCycles(int n);
  bool weaker(int32_t a, int32_t b) const;
  void push(int32_t v, int32_t li);
  void assignColumns(int n);
  void order();
  void sortColumn(int c, bool incoming);
  void heights(int n, double s, double m);
  double tallest(int n, double s);
  double fit(int n, const Options& o);
  void position(int n, double scale, const Options& o);
  void route(int n, double scale);
  void walk(int32_t node, int depth, bool down);

  adjacency out_, in_, byCol_;
  std::vector<uint8_t> back_;
  std::vector<int32_t> col_, pos_, deg_, queue_;
  std::vector<double> key_, hIn_, hOut_, colH_;
  std::span<const Link> links_;
  int sweeps_ = 6;
  float gap_ = 0;
  float minBand_ = 0;
  dfsState dfs_;
  walkState walk_;
};

}  // namespace vantrel::sankey
