/*
 * Lays out weighted links between numbered nodes as a flow diagram in columns. Arrange settles the
 * structure: it marks weak links as back until no cycle is left, gives nodes columns by longest
 * path and orders each column by its neighbours' ranks. Respace then finds a scale, places the
 * rectangles and stacks the bands along them, reusing the rows, columns and back marks Arrange
 * left, so it must come after it. Place runs both, while Narrow separately picks the links near
 * one node and refills the same rows. The links are held in links_ during a call and let go at its
 * end.
 */
#include "internal/layout/sankey/sankey.h"

#include <algorithm>
#include <cmath>

namespace vantrel::sankey {

namespace {

const char kBadLink[] = "sankey: every link must join two nodes with a finite rate of 0 or more";

// Sizes a reused list without giving back room.
template <typename T>
void sized(std::vector<T>& v, size_t n, T value) {
  v.assign(n, value);
}

}  // namespace

// Zero nodes with no links pass, and so does a rate of 0. The finite test also turns away NaN,
// which would break the ordering in weaker.
bool Layout::valid(int n, std::span<const Link> links) {
  if (n < 0) return false;
  for (const Link& l : links) {
    if (l.From < 0 || l.From >= n || l.To < 0 || l.To >= n) return false;
    if (!std::isfinite(l.Rate) || l.Rate < 0) return false;
  }
  return true;
}

// Rows by source (or target) of the held links, each row in ascending link index.
void Layout::fill(adjacency& a, int rows, int count, bool byTarget) {
  sized(a.start, static_cast<size_t>(rows) + 1, 0);
  a.items.resize(static_cast<size_t>(count));
  // Counting one slot ahead makes the running sum below yield row starts: rows of 2, 0 and 1 links
  // give 0, 2, 2, 3.
  for (const Link& l : links_) a.start[(byTarget ? l.To : l.From) + 1]++;
  for (int v = 0; v < rows; v++) a.start[v + 1] += a.start[v];
  // Place with a moving cursor per row, kept in deg_ for the moment.
  sized(deg_, static_cast<size_t>(rows), 0);
  for (int32_t i = 0; i < count; i++) {
    int32_t v = byTarget ? links_[i].To : links_[i].From;
    a.items[a.start[v] + deg_[v]++] = i;
  }
}

// Lower rate first; on equal rates the higher link index.
bool Layout::weaker(int32_t a, int32_t b) const {
  double ra = links_[a].Rate, rb = links_[b].Rate;
  return ra < rb || (ra == rb && a > b);
}

// Descends to v by link li (−1 for a root).
void Layout::push(int32_t v, int32_t li) {
  auto& call = dfs_.call;
  int32_t d = static_cast<int32_t>(call.size());
  // Steps down from the parent, skipping stretches already known to be no weaker. With rates 5, 2,
  // 4 at depths 1 to 3, a new link of rate 3 passes depth 3, jumps to 2 and stops there. Depth 0
  // is the root, which has no link, so 0 stands for none.
  int32_t j = d - 1;
  if (li >= 0)
    while (j >= 1 && !weaker(dfs_.via[call[j].v], li)) j = call[j].weaker;
  call.push_back({v, out_.start[v], li >= 0 && j >= 1 ? j : 0});
  dfs_.via[v] = li;
  dfs_.depth[v] = d;
  dfs_.state[v] = 1;
}

// Passes of a depth-first search over the links that are not back; a link
// to a node on the path closes a cycle (that link and the path's links from
// the node on), whose weakest link becomes back unless one already is. The
// path keeps, per depth, the nearest lower depth with a weaker link, so the
// weakest link of a cycle is found along those steps rather than the whole
// path.
void Layout::breakCycles(int n) {
  size_t m = links_.size();
  sized(back_, m, uint8_t{0});
  // Self-links go first, so a cycle met below has at least one link on the path.
  for (size_t i = 0; i < m; i++) back_[i] = links_[i].From == links_[i].To;
  sized(dfs_.via, static_cast<size_t>(n), int32_t{-1});
  sized(dfs_.depth, static_cast<size_t>(n), int32_t{0});
  auto& call = dfs_.call;
  auto& backs = dfs_.backs;
  // Marking a path link leaves the search standing on nodes reached through it, so one pass can
  // miss cycles. A pass that marks nothing proves there are none, and each other pass marks at
  // least one more link, so the loop ends.
  for (bool marked = true; marked;) {
    marked = false;
    sized(dfs_.state, static_cast<size_t>(n), uint8_t{0});
    for (int32_t s = 0; s < n; s++) {
      if (dfs_.state[s] != 0) continue;
      call.clear();
      backs.clear();
      push(s, -1);
      while (!call.empty()) {
        // This reference dies when push grows the list, so next is advanced before the push and f
        // is not used after it.
        frame& f = call.back();
        if (f.next == out_.start[f.v + 1]) {
          // The link into depth d leaves the path here, so its back mark must no longer count for
          // cycles closed later.
          int32_t d = static_cast<int32_t>(call.size()) - 1;
          while (!backs.empty() && backs.back() >= d) backs.pop_back();
          dfs_.state[f.v] = 2;
          call.pop_back();
          continue;
        }
        int32_t li = out_.items[f.next++];
        if (back_[li]) continue;
        int32_t w = links_[li].To;
        if (dfs_.state[w] == 0) {
          push(w, li);
          continue;
        }
        // A finished node is off the path, so the link closes no cycle.
        if (dfs_.state[w] != 1) continue;
        // The cycle's path links sit at depths depth[w]+1 .. top.
        int32_t dw = dfs_.depth[w];
        // backs is ascending, so its last entry alone tells whether the cycle holds a back link.
        if (!backs.empty() && backs.back() > dw) continue;  // one is already back
        // With path rates 5, 2, 4, 3 at depths 1 to 4 and dw = 1, this goes from 4 to 2 and finds
        // rate 2. With dw = 2 it stays at 4 and finds rate 3.
        int32_t j = static_cast<int32_t>(call.size()) - 1;
        while (call[j].weaker > dw) j = call[j].weaker;
        int32_t weakest = dfs_.via[call[j].v];
        if (weaker(li, weakest)) {
          back_[li] = 1;
        } else {
          back_[weakest] = 1;
          backs.insert(std::upper_bound(backs.begin(), backs.end(), j), j);
        }
        marked = true;
      }
    }
  }
}

// Takes nodes in topological order, which needs breakCycles to have run: a node on a remaining
// cycle would not reach the queue. A node lands one past its farthest predecessor, so with a→b→c
// and a→c, c gets column 2.
void Layout::assignColumns(int n) {
  sized(col_, static_cast<size_t>(n), int32_t{0});
  sized(deg_, static_cast<size_t>(n), int32_t{0});
  for (size_t i = 0; i < links_.size(); i++)
    if (!back_[i]) deg_[links_[i].To]++;
  queue_.clear();
  for (int32_t v = 0; v < n; v++)
    if (deg_[v] == 0) queue_.push_back(v);
  for (size_t head = 0; head < queue_.size(); head++) {
    int32_t v = queue_[head];
    for (int32_t li : out_.row(v)) {
      if (back_[li]) continue;
      int32_t t = links_[li].To;
      col_[t] = std::max(col_[t], col_[v] + 1);
      if (--deg_[t] == 0) queue_.push_back(t);
    }
  }

  Columns = 0;
  for (int32_t v = 0; v < n; v++) {
    // Back links count here too, so a node with just a self-link is shown.
    bool shown = out_.start[v + 1] > out_.start[v] || in_.start[v + 1] > in_.start[v];
    Nodes[v].Shown = shown;
    if (shown) {
      Nodes[v].Column = col_[v];
      Columns = std::max(Columns, col_[v] + 1);
    }
  }
  sized(byCol_.start, static_cast<size_t>(Columns) + 1, 0);
  int shownCount = 0;
  for (int32_t v = 0; v < n; v++)
    if (Nodes[v].Shown) byCol_.start[col_[v] + 1]++, shownCount++;
  for (int c = 0; c < Columns; c++) byCol_.start[c + 1] += byCol_.start[c];
  byCol_.items.resize(static_cast<size_t>(shownCount));
  // deg_ held the open incoming links until now; from here it is the fill cursor per column, which
  // also gives the starting ranks in node order.
  sized(deg_, static_cast<size_t>(Columns), 0);
  sized(pos_, static_cast<size_t>(n), int32_t{0});
  for (int32_t v = 0; v < n; v++) {
    if (!Nodes[v].Shown) continue;
    int c = col_[v];
    pos_[v] = deg_[c];
    byCol_.items[byCol_.start[c] + deg_[c]++] = v;
  }
}

void Layout::sortColumn(int c, bool incoming) {
  auto nodes = byCol_.row(c);
  for (int32_t v : nodes) {
    double sum = 0, weight = 0;
    for (int32_t li : incoming ? in_.row(v) : out_.row(v)) {
      if (back_[li]) continue;
      const Link& l = links_[li];
      // The floor lets links of rate 0 still pull on the order and keeps the weight above zero.
      // Ranks 0 and 4 with rates 3 and 1 give key 1.
      double w = std::max(l.Rate, 1e-9);
      sum += w * pos_[incoming ? l.From : l.To];
      weight += w;
    }
    key_[v] = weight > 0 ? sum / weight : pos_[v];
  }
  // The fallbacks to old rank and node index make the result definite, as std::sort is not stable.
  // pos_ is read here, so new ranks are written after the sort.
  std::sort(nodes.begin(), nodes.end(), [this](int32_t a, int32_t b) {
    if (key_[a] != key_[b]) return key_[a] < key_[b];
    if (pos_[a] != pos_[b]) return pos_[a] < pos_[b];
    return a < b;
  });
  int32_t rank = 0;
  for (int32_t v : nodes) pos_[v] = rank++;
}

void Layout::order() {
  for (int s = 0; s < sweeps_; s++) {
    for (int c = 1; c < Columns; c++) sortColumn(c, true);
    for (int c = Columns - 2; c >= 0; c--) sortColumn(c, false);
  }
}

// Fills node and column heights for scale s with bands at least m thick. A node is as tall as the
// larger of its incoming and outgoing sums, back links included.
void Layout::heights(int n, double s, double m) {
  sized(hIn_, static_cast<size_t>(n), 0.0);
  sized(hOut_, static_cast<size_t>(n), 0.0);
  for (const Link& l : links_) {
    double w = std::max(l.Rate * s, m);
    hOut_[l.From] += w;
    hIn_[l.To] += w;
  }
  sized(colH_, static_cast<size_t>(Columns), 0.0);
  for (int32_t v = 0; v < n; v++)
    if (Nodes[v].Shown) colH_[col_[v]] += std::max(hIn_[v], hOut_[v]);
}

double Layout::tallest(int n, double s) {
  heights(n, s, minBand_);
  double t = 0;
  for (int c = 0; c < Columns; c++) t = std::max(t, colH_[c] + gap_ * std::max(byCol_.start[c + 1] - byCol_.start[c] - 1, 0));
  return t;
}

double Layout::fit(int n, const Options& o) {
  double t0 = tallest(n, 0);
  // If the thinnest possible diagram needs more than half the area's height, the target grows
  // beyond the area: for a height of 100, t0 = 80 gives 160.
  double f = std::max(static_cast<double>(o.Area.H), 2 * t0);
  heights(n, 1, 0);
  double candidate = 0;
  bool any = false;
  for (int c = 0; c < Columns; c++) {
    if (!(colH_[c] > 0)) continue;
    double s = (f - gap_ * std::max(byCol_.start[c + 1] - byCol_.start[c] - 1, 0)) / colH_[c];
    // The tightest column sets an upper bound, as minimum widths can only add height. For f = 100
    // and gap 6, two nodes with total rate 50 allow 94 / 50 = 1.88.
    candidate = any ? std::min(candidate, s) : s;
    any = true;
  }
  if (!any || !(candidate > 0)) return 0;
  if (tallest(n, candidate) <= f) return candidate;
  // Scale 0 fits because f is at least 2·t0, and the candidate was just found too tall; lo keeps
  // fitting throughout, so it is the one returned.
  double lo = 0, hi = candidate;
  for (int i = 0; i < 48; i++) {
    double mid = (lo + hi) / 2;
    if (tallest(n, mid) <= f)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

void Layout::position(int n, double scale, const Options& o) {
  // Needed again, since fit leaves the heights of its last trial behind.
  heights(n, scale, minBand_);
  double tall = 0;
  for (int c = 0; c < Columns; c++) {
    int count = byCol_.start[c + 1] - byCol_.start[c];
    double full = colH_[c] + gap_ * std::max(count - 1, 0);
    tall = std::max(tall, full);
    // The last column ends at the area's right edge: X 20, W 1160 and node width 10 put three
    // columns at 20, 595 and 1170. A single column avoids the division by zero.
    double x = Columns < 2 ? o.Area.X : o.Area.X + c * (static_cast<double>(o.Area.W) - o.NodeWidth) / (Columns - 1);
    // Centres a short column; one taller than the area starts at the top and runs past the bottom.
    double y = o.Area.Y + std::max((o.Area.H - full) / 2, 0.0);
    for (int32_t v : byCol_.row(c)) {
      double h = std::max(hIn_[v], hOut_[v]);
      Nodes[v].Rect = {static_cast<float>(x), static_cast<float>(y), o.NodeWidth, static_cast<float>(h)};
      y += h + gap_;
    }
  }
  Height = static_cast<float>(tall);
  Scale = static_cast<float>(scale);
}

void Layout::route(int n, double scale) {
  for (size_t i = 0; i < links_.size(); i++) {
    double raw = links_[i].Rate * scale;
    Band& b = Bands[i];
    b.Width = static_cast<float>(std::max(raw, static_cast<double>(minBand_)));
    b.Thin = raw < minBand_;
    b.Back = back_[i];
  }
  for (int32_t v = 0; v < n; v++) {
    const draw::Rect& r = Nodes[v].Rect;
    auto outs = out_.row(v);
    // Stacking bands in the order of their far ends keeps them from crossing beside the node. This
    // reorders the row itself, and the index tie-break makes the result independent of its earlier
    // order.
    std::sort(outs.begin(), outs.end(), [this](int32_t a, int32_t b) {
      float ya = Nodes[links_[a].To].Rect.Y, yb = Nodes[links_[b].To].Rect.Y;
      return ya != yb ? ya < yb : a < b;
    });
    double y = r.Y;
    for (int32_t li : outs) {
      Bands[li].X0 = r.X + r.W;
      Bands[li].Y0 = static_cast<float>(y);
      y += Bands[li].Width;
    }
    auto ins = in_.row(v);
    std::sort(ins.begin(), ins.end(), [this](int32_t a, int32_t b) {
      float ya = Nodes[links_[a].From].Rect.Y, yb = Nodes[links_[b].From].Rect.Y;
      return ya != yb ? ya < yb : a < b;
    });
    y = r.Y;
    for (int32_t li : ins) {
      Bands[li].X1 = r.X;
      Bands[li].Y1 = static_cast<float>(y);
      y += Bands[li].Width;
    }
  }
}

base::Error Layout::Place(int n, std::span<const Link> links, const Options& o) {
  if (base::Error err = Arrange(n, links, o)) return err;
  return Respace(n, links, o);
}

base::Error Layout::Arrange(int n, std::span<const Link> links, const Options& o) {
  if (!valid(n, links)) return base::New(kBadLink);
  sweeps_ = o.Sweeps < 1 ? 6 : o.Sweeps;
  links_ = links;
  int m = static_cast<int>(links.size());
  fill(out_, n, m, false);
  fill(in_, n, m, true);
  sized(Nodes, static_cast<size_t>(n), Node{});
  sized(Bands, links.size(), Band{});
  sized(key_, static_cast<size_t>(n), 0.0);

  breakCycles(n);
  assignColumns(n);
  order();
  links_ = {};
  return {};
}

// Redoes sizes and positions without changing columns or order, for instance after new rates. Just
// the counts are compared with the last Arrange, so the links must keep their ends and sequence;
// back marks stay as chosen then.
base::Error Layout::Respace(int n, std::span<const Link> links, const Options& o) {
  if (!valid(n, links) || Nodes.size() != static_cast<size_t>(n) || Bands.size() != links.size())
    return base::New(kBadLink);
  gap_ = o.Gap;
  minBand_ = o.MinBand;
  links_ = links;
  double scale = fit(n, o);
  position(n, scale, o);
  route(n, scale);
  links_ = {};
  return {};
}

void Layout::walk(int32_t node, int depth, bool down) {
  std::fill(walk_.dist.begin(), walk_.dist.end(), -1);
  walk_.queue.clear();
  walk_.dist[node] = 0;
  walk_.queue.push_back(node);
  for (size_t head = 0; head < walk_.queue.size(); head++) {
    int32_t v = walk_.queue[head];
    int32_t d = walk_.dist[v];
    // Nodes at the limit are not expanded, so depth 1 keeps the start node's own links and depth 0
    // keeps none.
    if (d >= depth) continue;
    for (int32_t li : down ? out_.row(v) : in_.row(v)) {
      walk_.keep[li] = 1;
      int32_t w = down ? links_[li].To : links_[li].From;
      if (walk_.dist[w] < 0) {
        walk_.dist[w] = d + 1;
        walk_.queue.push_back(w);
      }
    }
  }
}

// Appends, in ascending order, the links within depth steps downstream or upstream of node; out is
// not cleared, and bad input leaves it as it was. For links a→b, b→c, d→b and node b at depth 1,
// it adds 0, 1, 2.
std::vector<int32_t>& Layout::Narrow(int n, std::span<const Link> links, int32_t node, int depth,
                                     std::vector<int32_t>& out) {
  if (!valid(n, links) || node < 0 || node >= n) return out;
  links_ = links;
  int m = static_cast<int>(links.size());
  fill(out_, n, m, false);
  fill(in_, n, m, true);
  sized(walk_.keep, links.size(), uint8_t{0});
  walk_.dist.resize(static_cast<size_t>(n));
  // Both walks mark the same keep list but restart their distances, so a path does not switch
  // direction midway.
  walk(node, depth, true);
  walk(node, depth, false);
  for (int32_t i = 0; i < m; i++)
    if (walk_.keep[i]) out.push_back(i);
  links_ = {};
  return out;
}

}  // namespace vantrel::sankey
