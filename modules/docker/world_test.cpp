// The world built from an engine's inventory.
#include "modules/docker/world.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vantrel::docker {
namespace {

using json = nlohmann::json;

const model::ModuleID kWorldDock("dock");

// The result is dereferenced unchecked, so pass a kind and an identifier that NewEntityRef
// accepts. The "dock" here must stay equal to kWorldDock, or the lookups below miss the entities
// of the built world.
model::EntityRef ref(std::string_view kind, std::string_view native) { return *model::NewEntityRef("dock", kind, native); }

// One element as /containers/json gives it. The inner braces make Names a list of one string, with
// the slash the engine puts before a name. Created is 10 seconds after the epoch, the valid case
// in the date range test.
json container(std::string id, std::string name, std::string state, std::string status, json labels = json::object()) {
  return {{"Id", id}, {"Names", {"/" + name}}, {"State", state}, {"Status", status}, {"Image", "img"},
          {"ImageID", "sha256:feed"}, {"Created", 10}, {"Labels", labels}};
}

// The host's Name is empty here, so its entity falls back to the engine's name, "podman". Volumes
// sit inside an object while networks are a bare list, as the engine answers the two requests.
builtWorld build(json containers, int max = 2000, json images = json::array()) {
  inventory inv;
  inv.info = {{"Name", ""}};
  inv.containers = std::move(containers);
  inv.images = std::move(images);
  inv.networks = json::array();
  inv.volumes = {{"Volumes", json::array()}};
  return buildWorld(kWorldDock, inv, "podman", "1.41", max);
}

// The marker keeps a missing attribute apart from one that is present but empty; the volume test
// relies on this when it expects an empty mountpoint.
std::string attrText(const model::Entity& e, const std::string& key) {
  auto it = e.Attrs.find(key);
  return it == e.Attrs.end() ? "<absent>" : std::string(it->second.Str());
}

// The state decides first and the status text refines it: for exited, a code other than 0 turns
// unknown into a warning; for running, the health in brackets sets the level. "(Paused)" on a
// running container is no health word and leaves it OK, while the paused state with the same text
// is a warning. The 1 of "Restarting (1)" must not become an exit_code.
TEST(DockerWorld, ContainerStatus) {
  using L = model::StatusLevel;
  struct {
    std::string state, status;
    L level;
    std::string reason, health, exitCode;
  } cases[] = {
      {"exited", "Exited (0) 5 minutes ago", L::Unknown, "exited", "<absent>", "0"},
      {"exited", "Exited (137) 2 hours ago", L::Warn, "exited (137)", "<absent>", "137"},
      {"running", "Up 2 minutes (health: starting)", L::Warn, "health: starting", "starting", "<absent>"},
      {"running", "Up 1 hour (unhealthy)", L::Crit, "unhealthy", "unhealthy", "<absent>"},
      {"running", "Up 1 hour (healthy)", L::OK, "", "healthy", "<absent>"},
      {"running", "Up 1 hour (Paused)", L::OK, "", "<absent>", "<absent>"},
      {"dead", "Dead", L::Crit, "dead", "<absent>", "<absent>"},
      {"paused", "Up 1 hour (Paused)", L::Warn, "paused", "<absent>", "<absent>"},
      {"restarting", "Restarting (1) 3 seconds ago", L::Warn, "restarting", "<absent>", "<absent>"},
      {"created", "Created", L::Unknown, "created", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    builtWorld w = build(json::array({container("abc", "web", c.state, c.status)}));
    const model::Entity& e = w.ents.at(ref("container", "abc"));
    EXPECT_EQ(e.Status.Level, c.level) << c.status;
    EXPECT_EQ(e.Status.Reason, c.reason) << c.status;
    EXPECT_EQ(attrText(e, "health"), c.health) << c.status;
    auto code = e.Attrs.find("exit_code");
    EXPECT_EQ(code == e.Attrs.end() ? "<absent>" : base::Sprintf("%v", code->second.Num()), c.exitCode) << c.status;
    EXPECT_EQ(w.running.contains(e.Ref), c.state == "running");
  }
}

// Of 2500 containers every fifth runs, which makes 500. They take their places first, so 1500 of
// the 2000 stopped ones still fit under the cap of 2000 and 500 are left out. Taken by name, with
// four stopped ones in each five, the last to fit is c1874.
TEST(DockerWorld, CutAtMaxContainers) {
  json cs = json::array();
  for (int i = 0; i < 2500; i++) {
    // Four digits with leading zeros make name order the same as number order; without them c10
    // would sort before c2.
    cs.push_back(container(base::Sprintf("id%04d", i), base::Sprintf("c%04d", i), i % 5 == 0 ? "running" : "exited",
                           "Exited (0) 1 minute ago"));
  }
  builtWorld w = build(cs, 2000);
  EXPECT_EQ(w.leftOut, 500);
  int containers = 0;
  for (const auto& [r, e] : w.ents) containers += e.Kind.str() == "container";
  EXPECT_EQ(containers, 2000);
  EXPECT_EQ(w.running.size(), 500u);  // every running one is kept
  EXPECT_TRUE(w.ents.contains(ref("container", "id0001")));   // c0001, first of the others by name
  EXPECT_FALSE(w.ents.contains(ref("container", "id2499")));  // last by name
}

TEST(DockerWorld, ComposeTakesTheWorstStatus) {
  json lab = {{"com.docker.compose.project", "shop"}, {"com.docker.compose.service", "db"},
              {"com.docker.compose.project.working_dir", "/srv/shop"}};
  builtWorld w = build(json::array({container("a", "a", "running", "Up 1 hour", lab), container("b", "b", "dead", "Dead", lab)}));
  const model::Entity& p = w.ents.at(ref("docker/project", "shop"));
  EXPECT_EQ(p.Status.Level, model::StatusLevel::Crit);
  EXPECT_EQ(p.Status.Reason, "dead");
  EXPECT_EQ(attrText(p, "working_dir"), "/srv/shop");
  // The service's reference is project and service joined by a slash, so equal service names in
  // two projects stay apart; its Name is the bare "db".
  const model::Entity& s = w.ents.at(ref("service", "shop/db"));
  EXPECT_EQ(s.Name, "db");
  EXPECT_EQ(s.Status.Level, model::StatusLevel::Crit);
  EXPECT_TRUE(w.edges.contains(model::EdgeKey{p.Ref, s.Ref, model::Relation("owns")}));
  EXPECT_TRUE(w.edges.contains(model::EdgeKey{s.Ref, ref("container", "a"), model::Relation("owns")}));
  EXPECT_TRUE(w.edges.contains(model::EdgeKey{p.Ref, ref("host", "engine"), model::Relation("runs_on")}));
  EXPECT_EQ(attrText(w.ents.at(ref("container", "a")), "compose.service"), "db");
  // The compose labels have attributes of their own and must not show up a second time as label
  // entries.
  EXPECT_EQ(attrText(w.ents.at(ref("container", "a")), "label.com.docker.compose.project"), "<absent>");

  // exited 0 then running: the exited container's unknown is the lower level.
  builtWorld w2 = build(json::array(
      {container("a", "a", "exited", "Exited (0) 1 minute ago", lab), container("b", "b", "running", "Up", lab)}));
  EXPECT_EQ(w2.ents.at(ref("docker/project", "shop")).Status.Level, model::StatusLevel::OK);
}

TEST(DockerWorld, ImagesPortsLabelsAndNames) {
  // Without a name, the container takes its short identifier: "sha256:" goes and 12 of the 16
  // digits stay. The reference keeps the full identifier.
  json c = container("sha256:0123456789abcdef", "x", "running", "Up");
  c["Names"] = json::array();
  c["Ports"] = {{{"IP", "0.0.0.0"}, {"PrivatePort", 80}, {"PublicPort", 8080}, {"Type", "tcp"}},
                {{"IP", "::"}, {"PrivatePort", 80}, {"PublicPort", 8080}, {"Type", "tcp"}},
                {{"IP", "127.0.0.1"}, {"PrivatePort", 80}, {"PublicPort", 8080}, {"Type", "tcp"}},
                {{"PrivatePort", 443}, {"Type", "tcp"}}};
  json labels = json::object();
  // Of 70 labels 64 are kept in key order, so k00 to k63 stay and k64 is the first to go; the two
  // digits keep that order numeric.
  for (int i = 0; i < 70; i++) labels[base::Sprintf("k%02d", i)] = "v";
  std::string longValue(299, 'a');
  longValue += "\xc3\xa9";  // a two-byte character across the cut
  labels["k00"] = longValue;
  c["Labels"] = labels;
  // An image with only this placeholder tag gets no tags attribute and takes its name from the
  // identifier.
  json images = json::array({{{"Id", "sha256:feed"}, {"RepoTags", {"<none>:<none>"}}, {"Size", 5}, {"Created", 1}}});
  builtWorld w = build(json::array({c}), 2000, images);

  const model::Entity& e = w.ents.at(ref("container", "sha256:0123456789abcdef"));
  EXPECT_EQ(e.Name, "0123456789ab");
  std::vector<std::string> ports;
  for (const model::Value& v : e.Attrs.at("ports").List()) ports.emplace_back(v.Str());
  EXPECT_EQ(ports, (std::vector<std::string>{"127.0.0.1:8080->80/tcp", "443/tcp", "8080->80/tcp"}));
  int labelCount = 0;
  for (const auto& [k, v] : e.Attrs) labelCount += k.starts_with("label.");
  EXPECT_EQ(labelCount, 64);
  EXPECT_EQ(attrText(e, "label.k63"), "v");
  EXPECT_EQ(attrText(e, "label.k64"), "<absent>");
  std::string cut = attrText(e, "label.k00");
  EXPECT_EQ(cut, std::string(256, 'a') + "\xe2\x80\xa6");

  const model::Entity& img = w.ents.at(ref("docker/image", "sha256:feed"));
  EXPECT_EQ(img.Name, "feed");
  EXPECT_FALSE(img.Attrs.contains("tags"));
  EXPECT_TRUE(w.edges.contains(model::EdgeKey{e.Ref, img.Ref, model::Relation("depends_on")}));

  const model::Entity& host = w.ents.at(ref("host", "engine"));
  EXPECT_EQ(host.Name, "podman");
  EXPECT_EQ(attrText(host, "api_version"), "1.41");
}

TEST(DockerWorld, NetworksVolumesAndMissingEnds) {
  inventory inv;
  inv.info = {{"Name", "box"}, {"NCPU", 4}, {"MemTotal", 1024}};
  inv.networks = json::array({{{"Name", "bridge"}, {"Id", "n1"}, {"IPAM", {{"Config", {{{"Subnet", "10.0.0.0/8"}}}}}}},
                              {{"Name", "none"}, {"Id", "n2"}}});
  inv.volumes = {{"Volumes", {{{"Name", "data"}, {"Driver", "local"}}}}};
  json c = container("c1", "web", "running", "Up");
  // n9 is in no listing, so it gets no edge; nor does the bind mount below, which names no volume.
  c["NetworkSettings"] = {{"Networks", {{"bridge", {{"NetworkID", "n1"}}}, {"gone", {{"NetworkID", "n9"}}}}}};
  c["Mounts"] = {{{"Type", "volume"}, {"Name", "data"}}, {{"Type", "bind"}, {"Name", ""}}};
  inv.containers = json::array({c});
  inv.images = json::array();
  builtWorld w = buildWorld(kWorldDock, inv, "docker", "1.47", 2000);
  EXPECT_EQ(attrText(w.ents.at(ref("docker/network", "n1")), "subnet"), "10.0.0.0/8");
  EXPECT_EQ(attrText(w.ents.at(ref("docker/network", "n2")), "subnet"), "<absent>");
  EXPECT_EQ(attrText(w.ents.at(ref("docker/volume", "data")), "mountpoint"), "");
  model::EntityRef cr = ref("container", "c1");
  // These two edges join four runs_on edges, from both networks, the volume and the container to
  // the host, which gives the six counted below.
  EXPECT_TRUE(w.edges.contains(model::EdgeKey{cr, ref("docker/network", "n1"), model::Relation("member_of")}));
  EXPECT_TRUE(w.edges.contains(model::EdgeKey{cr, ref("docker/volume", "data"), model::Relation("depends_on")}));
  // Host, two networks and the volume run on the host, and the container;
  // nothing reaches the unlisted network or image.
  EXPECT_EQ(w.edges.size(), 6u);
  EXPECT_EQ(w.ents.at(ref("host", "engine")).Attrs.at("memory").UnitName(), "bytes");
}

}  // namespace
}  // namespace vantrel::docker

namespace vantrel::docker {
namespace {

// The limit is what a signed 64-bit count of nanoseconds can hold, about 9.2e9 seconds. 1e13 and
// 1e300 lie beyond it; those containers stay and lose only the created attribute, so three are
// counted and one, created at 10, is dated.
TEST(DockerWorld, CreatedOutsideTheDateRangeIsLeftOut) {
  json late = container("abc", "web", "running", "Up 1 hour");
  late["Created"] = int64_t(10'000'000'000'000);  // seconds: past the year 2262
  json huge = container("def", "db", "running", "Up 1 hour");
  huge["Created"] = 1e300;
  json fine = container("123", "cache", "running", "Up 1 hour");
  builtWorld w = build(json::array({late, huge, fine}));
  int containers = 0, dated = 0;
  for (const auto& [ref, e] : w.ents) {
    if (e.Kind.str() != "container") continue;
    containers++;
    dated += e.Attrs.contains("created");
  }
  EXPECT_EQ(containers, 3);
  EXPECT_EQ(dated, 1);
}

}  // namespace
}  // namespace vantrel::docker
