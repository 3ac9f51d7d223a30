// layoutpng --world demo|pair --out FILE
//
// Lays out demo::World(1, 5) ("demo", one source) or two copies of
// demo::World(1, 1) as sources "demo" and "demo2" with 20 talks_to links
// between their services ("pair"), from cold until settled; prints the
// steps, a digest of the positions and the measures of a good layout, and
// writes the picture: links grey, nodes coloured by group, loose groups grey.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/testing/canvas.h"
#include "internal/demo/world.h"
#include "internal/layout/force.h"
#include "internal/layout/graph.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// Keeps the kind and native part and swaps the source. A ref that does not parse or cannot be
// rebuilt comes back unchanged, with no sign of it to the caller.
model::EntityRef renamed(const model::EntityRef& ref, std::string_view source) {
  auto parts = model::ParseEntityRef(ref.str());
  if (!parts) return ref;
  auto r = model::NewEntityRef(source, parts->Kind(), parts->Native());
  return r ? *r : ref;
}

// Moves a copy of the world to demo2, both ends of each edge included, and joins the two. The copy
// is taken before the cross links are added to a, so they appear once and not again inside demo2.
model::ChangeSet pairWorld() {
  model::ChangeSet a = demo::World(1, 1);
  model::ChangeSet b = a;
  for (model::Entity& e : b.Upserts) {
    e.Ref = renamed(e.Ref, "demo2");
    e.Source = model::ModuleID("demo2");
  }
  for (model::Edge& e : b.Edges) {
    e.From = renamed(e.From, "demo2");
    e.To = renamed(e.To, "demo2");
    e.Source = model::ModuleID("demo2");
  }
  std::vector<model::EntityRef> services;
  for (const model::Entity& e : a.Upserts) {
    if (e.Kind == "service") services.push_back(e.Ref);
  }
  // The links below pick services by index; sorting makes the picks independent of the order in
  // which the world lists them.
  std::sort(services.begin(), services.end());
  for (size_t i = 0; i < 20 && !services.empty(); i++) {
    model::Edge e;
    e.From = services[i % services.size()];
    // Steps of 7 from 3 spread the far ends: with 10 services, i = 0, 1, 2 links 0 to 3, 1 to 0
    // and 2 to 7.
    e.To = renamed(services[(i * 7 + 3) % services.size()], "demo2");
    e.Rel = model::Relation("talks_to");
    e.Source = model::ModuleID("demo");
    a.Edges.push_back(std::move(e));
  }
  a.Upserts.insert(a.Upserts.end(), b.Upserts.begin(), b.Upserts.end());
  a.Edges.insert(a.Edges.end(), b.Edges.begin(), b.Edges.end());
  return a;
}

// Sorts its own copy. An even count gives the upper of the two middle values: {1, 2, 3, 4} gives
// v[2] = 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> linkLengths(const layout::Graph& g, const std::vector<layout::Vec>& p) {
  std::vector<double> out;
  for (const layout::Edge& e : g.Edges) out.push_back(std::hypot(p[e.A].X - p[e.B].X, p[e.A].Y - p[e.B].Y));
  return out;
}

double closestPair(std::vector<layout::Vec> p) {
  std::sort(p.begin(), p.end(), [](const layout::Vec& a, const layout::Vec& b) { return a.X < b.X; });
  double best = INFINITY;
  for (size_t i = 0; i < p.size(); i++) {
    // With the points sorted by X, a gap in X alone that reaches best ends the search for i, since
    // later points can only be as far or farther. Fewer than two points leave INFINITY.
    for (size_t j = i + 1; j < p.size() && p[j].X - p[i].X < best; j++) {
      best = std::min(best, std::hypot(p[j].X - p[i].X, p[j].Y - p[i].Y));
    }
  }
  return best;
}

// Hashes the raw bytes of the coordinates in node order, so a change in the last bit of one
// coordinate gives another digest.
std::string sha256(const std::vector<layout::Vec>& p) {
  std::string bytes;
  for (const layout::Vec& v : p) {
    bytes.append(reinterpret_cast<const char*>(&v.X), sizeof v.X);
    bytes.append(reinterpret_cast<const char*>(&v.Y), sizeof v.Y);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// Steps the hue by the golden ratio's fraction, so that neighbouring group numbers get distant
// hues. Group 1 gives h = 3.708 and x = 0.292, so case 3 sets g = 0.292 and b = 1, and the bytes
// are 40, 98, 240.
base::RGBA colourOf(uint32_t group, bool loose) {
  if (loose) return base::RGBA{150, 150, 150, 255};
  double h = std::fmod(group * 0.618033988749895, 1.0) * 6;
  double x = 1 - std::abs(std::fmod(h, 2) - 1);
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0: r = 1, g = x; break;
    case 1: r = x, g = 1; break;
    case 2: g = 1, b = x; break;
    case 3: g = x, b = 1; break;
    case 4: r = x, b = 1; break;
    default: r = 1, b = x; break;
  }
  auto c = [](double v) { return static_cast<uint8_t>(40 + v * 200); };
  return base::RGBA{c(r), c(g), c(b), 255};
}

int usage() {
  std::fprintf(stderr, "usage: layoutpng --world demo|pair --out FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string world, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--world") == 0) {
      world = argv[i + 1];
    } else if (std::strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
    } else {
      return usage();
    }
  }
  // The loop above skips a last flag that has no value; the parity test catches it, since the
  // program name plus whole pairs makes argc odd.
  if ((world != "demo" && world != "pair") || out.empty() || argc % 2 == 0) return usage();

  model::Store store;
  auto [snap, err] = store.Apply(world == "demo" ? demo::World(1, 5) : pairWorld());
  if (err) {
    std::fprintf(stderr, "layoutpng: %s\n", err.Text().c_str());
    return 1;
  }
  layout::live l(layout::ByGroup);
  layout::built b = layout::build(l, *snap);
  const layout::Graph& g = *b.graph;

  auto start = std::chrono::steady_clock::now();
  auto f = layout::newAfter(nullptr, g);
  // Copied before the first step, because the steps move f->pos and the seeds' link length is
  // printed beside the settled one.
  std::vector<layout::Vec> seeds = f->pos;
  int steps = 0;
  while (!f->Settled()) {
    f->Step();
    steps++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<layout::Vec>& p = f->pos;

  // Members of named groups (groups with a display name) nearer the centre
  // of another named group of their source than of their own.
  auto isNamed = [&](uint32_t j) { return j < l.names->size() && !(*l.names)[j].empty() && !layout::looseOf(g, j); };
  std::vector<layout::Vec> centre(f->counts.size());
  for (size_t i = 0; i < p.size(); i++) {
    // Each member adds its position already divided by the group's count, so the sum ends as the
    // mean without a second pass.
    centre[f->group[i]].X += p[i].X / f->counts[f->group[i]];
    centre[f->group[i]].Y += p[i].Y / f->counts[f->group[i]];
  }
  int64_t named = 0, astray = 0, inside = 0;
  for (size_t i = 0; i < p.size(); i++) {
    uint32_t gi = f->group[i], s = f->source[gi];
    if (isNamed(gi)) {
      named++;
      double own = std::hypot(p[i].X - centre[gi].X, p[i].Y - centre[gi].Y);
      for (uint32_t j = 0; j < f->counts.size(); j++) {
        // An empty group received nothing in the loop above, so its centre stands for no place and
        // must not be compared.
        if (j == gi || f->counts[j] == 0 || !isNamed(j) || f->source[j] != s) continue;
        if (std::hypot(p[i].X - centre[j].X, p[i].Y - centre[j].Y) < own) {
          astray++;
          // One nearer centre is enough; leaving here counts a node at most once, however many
          // centres are nearer.
          break;
        }
      }
    }
    for (uint32_t k = 0; k < f->grounds.size(); k++) {
      const layout::room& gr = f->grounds[k];
      // The 1 taken off the radius keeps a node that only touches the rim from counting as inside.
      if (k != s && gr.r > 0 && std::hypot(p[i].X - gr.at.X, p[i].Y - gr.at.Y) < gr.r - 1) {
        inside++;
        break;
      }
    }
  }

  std::printf("settled after %d steps in %.1fs\n", steps, secs);
  std::printf("positions sha256 %s\n", sha256(p).c_str());
  std::printf("closest pair %.1f\n", closestPair(p));
  std::printf("named members nearer another group %lld of %lld\n", static_cast<long long>(astray),
              static_cast<long long>(named));
  std::printf("nodes inside another ground %lld\n", static_cast<long long>(inside));
  std::printf("link length p50 %.0f (seeds %.0f)\n", median(linkLengths(g, p)), median(linkLengths(g, seeds)));

  // The picture: the layout's box scaled into 2048 pixels, a margin around.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const layout::Vec& v : p) x0 = std::min(x0, v.X), y0 = std::min(y0, v.Y), x1 = std::max(x1, v.X), y1 = std::max(y1, v.Y);
  // With no nodes the box would still hold infinities; a unit box keeps the scale finite.
  if (p.empty()) x0 = y0 = 0, x1 = y1 = 1;
  constexpr int kSide = 2048, kMargin = 32;
  // One scale serves both axes, so the shape is kept, and the longer side fills 2048 - 64 = 1984
  // pixels: a box 3968 wide gives 0.5. The floor of 1.0 avoids a division by zero when all nodes
  // share one point.
  double scale = (kSide - 2 * kMargin) / std::max({x1 - x0, y1 - y0, 1.0});
  auto sx = [&](double x) { return kMargin + (x - x0) * scale; };
  auto sy = [&](double y) { return kMargin + (y - y0) * scale; };
  base::Canvas c(kSide, kSide, base::RGBA{255, 255, 255, 255});
  // Painting order matters: grounds, then links, then nodes, so that the nodes end up on top.
  for (const layout::room& gr : f->grounds) {
    if (gr.r > 0) c.Dot(sx(gr.at.X), sy(gr.at.Y), gr.r * scale, base::RGBA{0, 0, 60, 12});
  }
  for (const layout::Edge& e : g.Edges) c.Line(sx(p[e.A].X), sy(p[e.A].Y), sx(p[e.B].X), sy(p[e.B].Y), 1, base::RGBA{120, 120, 120, 90});
  for (size_t i = 0; i < p.size(); i++) {
    // Nodes scale with the picture but stay visible: at scale 0.1 a radius of 6 would be 0.6
    // pixels, so 1.5 is used.
    c.Dot(sx(p[i].X), sy(p[i].Y), std::max(6 * scale, 1.5), colourOf(f->group[i], layout::looseOf(g, f->group[i])));
  }
  if (base::Error e = c.WritePNG(out)) {
    std::fprintf(stderr, "layoutpng: %s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}
