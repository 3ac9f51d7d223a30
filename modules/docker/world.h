#pragma once
// The world of one engine read: the host, its networks, volumes, images and
// containers, the compose projects and services in the containers' labels,
// the edges between them, and the running containers.
//
// Threading: buildWorld is a pure function of its arguments; inventory runs
// its requests on the caller's thread.
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "base/context.h"
#include "sdk/model/record.h"
#include "sdk/module/tracker.h"

namespace vantrel::docker {

class client;

// The engine's answers, as read.
struct inventory {
  nlohmann::json info;
  nlohmann::json containers;
  nlohmann::json images;
  nlohmann::json networks;
  nlohmann::json volumes;
};

// ping, /info, /containers/json?all=1, /images/json, /networks, /volumes;
// the first failure ends the read.
[[nodiscard]] base::Result<inventory> readInventory(const base::Context& ctx, client& c);

struct builtWorld {
  module::EntityMap ents;
  module::EdgeMap edges;
  std::map<model::EntityRef, std::string> running;  // container reference -> full identifier
  int leftOut = 0;
};

builtWorld buildWorld(const model::ModuleID& instance, const inventory& inv, const std::string& engine,
                      const std::string& version, int max);

// The identifier without "sha256:", cut to 12 characters.
std::string shortID(std::string_view id);
// "healthy", "unhealthy", "starting" ... from a status text such as
// "Up 5 minutes (health: starting)".
std::string healthOf(std::string_view status);

}  // namespace vantrel::docker
