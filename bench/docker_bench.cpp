// The docker module's world build and statistics sampling.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/clock.h"
#include "base/format.h"
#include "modules/docker/module.h"
#include "tools/fakedocker/engine.h"

namespace {

using namespace vantrel;
using json = nlohmann::json;

// 2,000 containers, 2,000 images, 200 networks and 500 volumes.
void BM_DockerWorld(benchmark::State& state) {
  auto base = fakedocker::Inventory(2000);
  docker::inventory inv;
  inv.info = base["/info"];
  inv.containers = base["/containers/json"];
  inv.images = json::array();
  for (int i = 0; i < 2000; i++) {
    // The number is zero-padded to 64 digits, giving ids the length of a real SHA-256 digest; the
    // network ids below reach 64 characters with their leading n.
    inv.images.push_back({{"Id", base::Sprintf("sha256:%064d", i)}, {"RepoTags", {base::Sprintf("app/%d:1", i)}},
                          {"Size", 1000}, {"Created", 1}});
  }
  inv.networks = json::array();
  for (int i = 0; i < 200; i++) inv.networks.push_back({{"Name", base::Sprintf("net%d", i)}, {"Id", base::Sprintf("n%063d", i)}});
  json vols = json::array();
  for (int i = 0; i < 500; i++) vols.push_back({{"Name", base::Sprintf("vol%d", i)}, {"Driver", "local"}});
  // Volumes sit in an object under "Volumes", whereas the other lists are plain arrays.
  inv.volumes = {{"Volumes", vols}};
  model::ModuleID id("dock");
  for (auto _ : state) {
    docker::builtWorld w = docker::buildWorld(id, inv, "docker", "1.47", 2000);
    benchmark::DoNotOptimize(w.ents.size());
  }
}
BENCHMARK(BM_DockerWorld)->Unit(benchmark::kMillisecond);

// 200 running containers sampled one after another on one thread through
// the stand-in engine; reports the connections the engine saw.
void BM_StatsSampling(benchmark::State& state) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/vtdockbenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto e = fakedocker::Engine::Start(dir + "/e.sock", {.containers = 200});
  if (!e) {
    state.SkipWithError(e.error().Text().c_str());
    return;
  }
  auto c = docker::client::make({{"unix", (*e)->Socket()}}, {}, false);
  // ping returns an error that tests true on failure, so the sampling starts only once the engine
  // has answered.
  if (!c || (*c)->ping(base::Background())) {
    state.SkipWithError("no client");
    return;
  }
  docker::runningMap all;
  for (const json& x : (*e)->Get("/containers/json")) {
    std::string cid = x["Id"];
    // Maps the container's entity reference to the id the engine knows it by.
    all[*model::NewEntityRef("dock", "container", cid)] = cid;
  }
  base::FakeClock clock;
  docker::sampler s(500, 120 * base::Second, &clock);
  s.watch(all);
  for (auto _ : state) {
    s.sampleAll(base::Background(), **c, all);
    // The sampler's clock is moved by hand, so successive rounds are 10 s apart for it without any
    // waiting.
    clock.Advance(std::chrono::seconds(10));
  }
  // A total for the whole run, not divided by the iterations; it is read while the engine is still
  // running.
  state.counters["connections"] = (*e)->Connections();
  (*e)->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatsSampling)->Unit(benchmark::kMillisecond);

}  // namespace
