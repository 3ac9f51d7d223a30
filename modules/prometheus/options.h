#pragma once
// The options of a "prometheus" instance: the server's endpoint with its
// credentials' source, the Alertmanager's, timings, job kinds, flows and the
// owner's own series, with every check and its message.
//
// Threading: plain records; validate runs once in Configure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"
#include "sdk/model/record.h"
#include "sdk/model/vocab.h"
#include "sdk/module/options.h"
#include "sdk/secret_options.h"

namespace vantrel::prometheus {

// Where a server is and how the module signs in to it.
struct endpoint {
  std::string url;
  std::string auth;
  std::string username;
  sdk::SecretOptions secret;
  base::URL base;  // set by parseURL: the path without a trailing "/"

  void Describe(module::Fields& f) {
    f.Field("url", url);
    f.Field("auth", auth);
    f.Field("username", username);
    f.Inline(secret);
  }
};

// "requests", "bytes" or "messages", decoded with the world model's check.
struct trafficUnit {
  model::TrafficUnit unit = model::TrafficUnit::None;
  bool DecodeYAML(const yaml::Node& n, yaml::ErrorList& errs);
};

struct flowEnd {
  std::string label;
  std::string kind;
  bool make = false;
  void Describe(module::Fields& f) {
    f.Field("label", label);
    f.Field("kind", kind);
    f.Field("make", make);
  }
};

struct flowQuery {
  std::string query;
  flowEnd from;
  flowEnd to;
  trafficUnit unit;
  void Describe(module::Fields& f) {
    f.Field("query", query);
    f.Field("from", from);
    f.Field("to", to);
    f.Field("unit", unit);
  }
};

struct seriesEntity {
  std::vector<std::string> labels;
  std::string kind;
  // Not a key: candidate entity names for a label value (a recipe's own).
  std::vector<std::string> (*candidates)(std::string_view) = nullptr;
  void Describe(module::Fields& f) {
    f.Field("labels", labels);
    f.Field("kind", kind);
  }
};

struct seriesQuery {
  std::string query;
  std::string metric;
  std::string unit;
  std::string description;
  seriesEntity entity;
  bool recipe = false;  // made from the catalogue, not written by the owner
  void Describe(module::Fields& f) {
    f.Field("query", query);
    f.Field("metric", metric);
    f.Field("unit", unit);
    f.Field("description", description);
    f.Field("entity", entity);
  }
};

struct options {
  endpoint server{.url = "http://localhost:9090", .auth = "none"};
  base::Duration timeout = 10 * base::Second;
  base::Duration interval = 30 * base::Second;
  std::map<std::string, std::string> kinds = {{"node", "host"}, {"node-exporter", "host"}};
  std::optional<endpoint> alertmanager;
  std::vector<flowQuery> flows;
  int64_t max_made = 1000;
  std::vector<seriesQuery> series;

  std::map<std::string, model::Kind> jobKinds;  // set by validate: kinds, checked

  void Describe(module::Fields& f) {
    f.Inline(server);
    f.Field("timeout", timeout);
    f.Field("interval", interval);
    f.Field("kinds", kinds);
    f.Field("alertmanager", alertmanager);
    f.Field("flows", flows);
    f.Field("max_made", max_made);
    f.Field("series", series);
  }
  [[nodiscard]] base::Error validate();
};

// Parses url into base; the messages of the url checks.
[[nodiscard]] base::Error parseURL(endpoint& e);
[[nodiscard]] base::Error checkAuth(const endpoint& e);

}  // namespace vantrel::prometheus
