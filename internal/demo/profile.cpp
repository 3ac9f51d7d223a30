/*
 * Holds the demo's configuration as YAML text and fits it to a folder. Profile copies the text
 * through and replaces each bare file name after "path: " with the name joined to the folder,
 * cleaned by cleanPath and quoted. The column names in the text have to match the headers of the
 * generated CSV files, and the paths stand in the order in which the estate lists those files.
 * Nothing here looks at the file system.
 */
#include <string>
#include <vector>

#include "base/strconv.h"
#include "internal/demo/files.h"

namespace vantrel::demo {

namespace {

// The demo's configuration; every "path: name" is rewritten by Profile.
constexpr std::string_view profileText = R"(# The demo world vantrel --demo opens, reading the estate's files beside it. It fetches
# nothing, and leaves motion and the theme to the desktop.
revocations: {check: false}
updates: {check: false}
places:
  # clusters are placed by their city attribute; hosts take their cluster's place
  names:
    Amsterdam: {lat: 52.37, lon: 4.9}
    Ashburn: {lat: 39.04, lon: -77.49}
    Singapore: {lat: 1.35, lon: 103.82}
modules:
  - kind: internal
    name: vantrel
  - kind: file
    name: demo
    options:
      # the recording ends when the app starts, so it shows in the live window
      replay: true
      files:
        - path: clusters.csv
          entities: {kind: cluster, id: id, attrs: [city, region]}
        - path: teams.csv
          entities:
            kind: team
            id: id
            edges:
              - {rel: owns, to: owns, kind: service}
        - path: hosts.csv
          entities:
            kind: host
            id: hostname
            status: status
            reason: note
            attrs: [role, cluster, os, cores, memory_gb]
            tags: tags
            edges:
              - {rel: member_of, to: cluster, kind: cluster}
        - path: disks.csv
          entities:
            kind: disk
            id: id
            name: name
            status: status
            reason: note
            attrs: [model, size_bytes, used_bytes]
            units: {size_bytes: bytes, used_bytes: bytes}
            edges:
              - {rel: member_of, to: host, kind: host}
        - path: databases.csv
          entities:
            kind: database
            id: id
            status: status
            attrs: [engine, version]
            edges:
              - {rel: runs_on, to: host, kind: host}
        - path: tables.csv
          entities:
            kind: table
            id: id
            name: name
            attrs: [rows]
            edges:
              - {rel: member_of, to: database, kind: database}
        - path: queues.csv
          entities:
            kind: queue
            id: id
            attrs: [broker]
            edges:
              - {rel: runs_on, to: host, kind: host}
        - path: services.csv
          entities:
            kind: service
            id: id
            status: status
            reason: note
            attrs: [domain, component, team, tier, language]
            edges:
              - {rel: runs_on, to: hosts, kind: host}
              - {rel: depends_on, to: databases, kind: database}
              - {rel: talks_to, to: depends, kind: service, rate: call_rates, unit: requests}
              - {rel: talks_to, to: queues, kind: queue, rate: queue_rates, unit: messages}
        - path: containers.csv
          entities:
            kind: container
            id: id
            attrs: [image]
            edges:
              - {rel: member_of, to: service, kind: service}
              - {rel: runs_on, to: host, kind: host}
        - path: host-metrics.csv
          series:
            kind: host
            id: host
            time: ts
            metrics:
              cpu.utilisation: {field: cpu, unit: percent}
              memory.utilisation: {field: mem, unit: percent}
        - path: service-metrics.csv
          series:
            kind: service
            id: service
            time: ts
            metrics:
              http.requests: {field: rps, unit: per_second}
              http.latency.p95: {field: p95, unit: seconds}
        - path: service-events.csv
          events: {kind: service, id: service, time: ts, severity: severity, type: type, message: message, fields: [version]}
        - path: disk-events.csv
          events: {kind: disk, id: disk, time: ts, severity: severity, type: type, message: message, fields: [version]}
)";

// Marks the end of a file name in the text, so the names listed there must not contain white
// space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Lexical cleaning of a slash-separated path: repeated slashes, "." elements
// and ".." elements with something before them go away.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // Views into p, so no element is copied until the result is put together.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    // The last element has no slash after it. Taking the end of p instead makes i pass p.size()
    // below, which ends the loop.
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Drops the element before: "/a/../b" keeps a, removes it again at "..", then keeps b and
      // gives "/b". A ".." that was kept earlier is not removed, so "../.." stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Nothing lies above the root, so "/../b" becomes "/b". In a relative path the ".." is kept
      // instead, as in "../b".
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path whose elements all cancel out, such as "a/..", becomes "."; a rooted one still
  // has its "/".
  return out.empty() ? "." : out;
}

}  // namespace

// Between passes, at is the first byte of the text not yet copied. Each pass copies up to and
// including the key and then writes the new path, so with the folder "/d" the entry "path:
// clusters.csv" becomes path: "/d/clusters.csv". The result is absolute only if folder is; "."
// gives bare file names.
std::string Profile(std::string_view folder) {
  constexpr std::string_view key = "path: ";
  std::string out;
  size_t at = 0;
  for (;;) {
    // The key is matched anywhere in the text, comments included, so "path: " must not be used
    // there for anything but a data file.
    const size_t found = profileText.find(key, at);
    if (found == std::string_view::npos) {
      out += profileText.substr(at);
      return out;
    }
    const size_t start = found + key.size();
    size_t end = start;
    while (end < profileText.size() && !isSpace(profileText[end])) end++;
    out += profileText.substr(at, start - at);
    at = start;
    // No name follows the key, so there is nothing to replace. The search still moves on, because
    // at already lies behind the key.
    if (end == start) continue;
    std::string joined(folder);
    joined += '/';
    joined += profileText.substr(start, end - start);
    // Cleaned after joining, so that "." and ".." elements and a final slash in the folder are
    // resolved as well. The quotes keep YAML from giving a meaning to characters of the folder's
    // name, such as a "#" after a space, which would otherwise start a comment.
    base::AppendQuote(out, cleanPath(joined));
    at = end;
  }
}

}  // namespace vantrel::demo
