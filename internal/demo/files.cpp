/*
 * Turns the demo estate into CSV text in memory, one File per table; nothing here touches the
 * disk. Files() hands writeCSV a header and a callback for most tables, and the callback passes
 * one record per entity to the writer it receives, which quotes the fields and appends them to the
 * growing text. Records are arrays of views, so numbers and joined lists are first built as local
 * strings that live until the writer returns. The order of the columns in each array has to match
 * its header, as nothing compares the two.
 */
#include "internal/demo/files.h"

#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/timefmt.h"
#include "internal/demo/estate.h"

namespace vantrel::demo {

namespace {

// A field is quoted only when it holds a comma, a quote, a carriage return
// or a line feed, starts with white space, or is exactly a backslash and a
// full stop.
bool needsQuotes(std::string_view f) {
  // Has to come before f[0] is read below. An empty field is written as nothing at all between its
  // commas.
  if (f.empty()) return false;
  if (f == "\\.") return true;
  // A loop over the bytes: find_first_of searches the set for every byte.
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Unsigned, because where char is signed a byte such as 0xC2 would be negative and never equal
  // the constant below.
  const unsigned char c = static_cast<unsigned char>(f[0]);
  // Only the first byte counts here: " lead" is quoted, while "a b" and a field with trailing
  // space are not.
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  // U+0085 and U+00A0, the two other white-space characters below U+0100.
  return f.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(f[1]) == 0x85 || static_cast<unsigned char>(f[1]) == 0xA0);
}

// Appends one record to out without clearing it. A field that needs no quotes is copied as it is;
// otherwise it is wrapped in quotes and each inner quote is doubled, so say "hi" becomes "say
// ""hi""".
void appendRecord(std::string& out, Record fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    const std::string_view f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

// Joins the items with ";" and no escaping, so an item must not hold a semicolon itself or it
// would read back as two. No items give an empty field.
std::string list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ';';
    out += items[i];
  }
  return out;
}

// Keeps the order of values, so the n-th rate in the cell stays the n-th rate of the vector. The
// values 0.5 and 12 give "0.5;12.0".
std::string rates(const std::vector<double>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ';';
    base::AppendFloat(out, values[i], 'f', 1);
  }
  return out;
}

// The part of id after its last "/" or first ".".
std::string_view afterLast(std::string_view id, char sep) { return id.substr(id.rfind(sep) + 1); }
// When sep is missing, find and rfind give npos, and npos + 1 wraps to 0, so both helpers return
// the whole id. The result is a view into id and lives no longer than its text.
std::string_view afterFirst(std::string_view id, char sep) { return id.substr(id.find(sep) + 1); }

// sizeGB and the used share of it in bytes, as decimal gigabytes.
std::string gigabytes(int64_t gb) { return base::Itoa(gb) + "000000000"; }

}  // namespace

std::string writeCSV(std::initializer_list<std::string_view> header,
                     const std::function<void(const WriteRecord&)>& rows) {
  std::string out;
  appendRecord(out, Record(header.begin(), header.size()));
  // The writer handed to rows refers to the local out, so it may be used only while rows runs and
  // must not be stored for later.
  rows([&out](Record fields) { appendRecord(out, fields); });
  return out;
}

// Builds all the files anew on each call. The profile lists its paths in this same order, so a
// file added or moved here has to be added or moved there too.
std::vector<File> Estate::Files() {
  std::vector<File> files;
  files.push_back({"clusters.csv", writeCSV({"id", "city", "region"}, [](const WriteRecord& w) {
                     for (const cluster& c : clusters) {
                       const std::string_view rec[] = {c.id, c.city, c.region};
                       w(rec);
                     }
                   })});
  files.push_back({"teams.csv", writeCSV({"id", "owns"}, [this](const WriteRecord& w) {
                     for (const std::string& team : teams) {
                       // Scans all services once for each team, so the ids in a cell keep the
                       // order of services. A team without services gets an empty cell.
                       std::vector<std::string> owns;
                       for (const service& s : services) {
                         if (s.team == team) owns.push_back(s.id);
                       }
                       const std::string o = list(owns);
                       const std::string_view rec[] = {team, o};
                       w(rec);
                     }
                   })});
  files.push_back({"hosts.csv", writeCSV({"hostname", "role", "cluster", "os", "cores", "memory_gb", "status", "note", "tags"},
                                         [this](const WriteRecord& w) {
                                           for (const host& h : hosts) {
                                             const std::string cores = base::Itoa(h.cores), mem = base::Itoa(h.memoryGB),
                                                               tags = list(h.tags);
                                             const std::string_view rec[] = {h.id,   h.role,   h.cluster, h.os, cores,
                                                                             mem,    h.status, h.note,    tags};
                                             w(rec);
                                           }
                                         })});
  files.push_back({"disks.csv", writeCSV({"id", "name", "host", "model", "size_bytes", "used_bytes", "status", "note"},
                                         [this](const WriteRecord& w) {
                                           for (const disk& d : disks) {
                                             const std::string size = gigabytes(d.sizeGB),
                                                               used = gigabytes(d.sizeGB * d.usedPct / 100);
                                             const std::string_view rec[] = {d.id,  afterLast(d.id, '/'), d.host, d.model,
                                                                             size,  used, d.status, d.note};
                                             w(rec);
                                           }
                                         })});
  files.push_back({"databases.csv", writeCSV({"id", "engine", "version", "host", "status"}, [this](const WriteRecord& w) {
                     for (const database& d : databases) {
                       const std::string_view rec[] = {d.id, d.engine, d.version, d.host, d.status};
                       w(rec);
                     }
                   })});
  files.push_back({"tables.csv", writeCSV({"id", "name", "database", "rows"}, [this](const WriteRecord& w) {
                     for (const table& t : tables) {
                       const std::string rows = base::Itoa(t.rows);
                       // The id is the database, a full stop and the table name. Cutting at the
                       // first full stop keeps any later ones in the name.
                       const std::string_view rec[] = {t.id, afterFirst(t.id, '.'), t.database, rows};
                       w(rec);
                     }
                   })});
  files.push_back({"queues.csv", writeCSV({"id", "broker", "host"}, [this](const WriteRecord& w) {
                     for (const queue& q : queues) {
                       const std::string_view rec[] = {q.id, q.broker, q.host};
                       w(rec);
                     }
                   })});
  files.push_back({"services.csv",
                   writeCSV({"id", "domain", "component", "team", "tier", "language", "status", "note", "hosts", "depends",
                             "databases", "queues", "call_rates", "queue_rates"},
                            [this](const WriteRecord& w) {
                              for (const service& s : services) {
                                // The rate cells are parallel to the list cells: the profile reads
                                // call_rates along with depends and queue_rates along with queues.
                                // Sorting or filtering one list without its rates would pair them
                                // wrongly.
                                const std::string hs = list(s.hosts), deps = list(s.depends), dbs = list(s.databases),
                                                  qs = list(s.queues), calls = rates(s.callRates),
                                                  qr = rates(s.queueRates);
                                const std::string_view rec[] = {s.id,     s.domain, s.component, s.team, s.tier,
                                                                s.language, s.status, s.note,    hs,     deps,
                                                                dbs,      qs,       calls,       qr};
                                w(rec);
                              }
                            })});
  files.push_back({"containers.csv", writeCSV({"id", "service", "host", "image"}, [this](const WriteRecord& w) {
                     for (const container& c : containers) {
                       const std::string_view rec[] = {c.id, c.service, c.host, c.image};
                       w(rec);
                     }
                   })});
  files.push_back({"host-metrics.csv", hostMetrics()});
  files.push_back({"service-metrics.csv", serviceMetrics()});
  // Goes over the same events twice, once per kind. The kind serves as the file name's prefix, the
  // name of the second column and the filter, so "service" gives service-events.csv with a column
  // called service. An event of another kind would land in neither file.
  for (std::string_view kind : {"service", "disk"}) {
    files.push_back({base::Sprintf("%s-events.csv", kind),
                     writeCSV({"ts", kind, "severity", "type", "message", "version"}, [this, kind](const WriteRecord& w) {
                       for (const event& e : events) {
                         if (e.kind != kind) continue;
                         const std::string ts = base::FormatRFC3339(e.at);
                         const std::string_view rec[] = {ts, e.subject, e.severity, e.typ, e.message, e.version};
                         w(rec);
                       }
                     })});
  }
  return files;
}

}  // namespace vantrel::demo
