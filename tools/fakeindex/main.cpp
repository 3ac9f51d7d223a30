// fakeindex: the makers' index server for live runs and tests.
//
//   fakeindex --root DIR --ca-out CA.pem [--redirect PATH=URL] [--status PATH=CODE]
//             [--slow PATH] [--no-length PATH]
//
// Makes a test CA and a certificate for 127.0.0.1, writes the CA to CA.pem,
// serves DIR's files at their paths (v1/index, v1/modules/<ns>/<name>/<version>/<file>,
// v1/app/<version>/<file>), prints "ready https://127.0.0.1:<port>" and then
// one line per request ("GET /v1/index 200"). Files are read at each request.
// The fault flags may be given more than once: a redirect (302 to URL), a
// bare status, a body sent a byte a second, a body without a length.
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/readfile.h"
#include "base/testhttp/http_fake.h"

namespace {

using namespace vantrel;

volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

constexpr size_t kMaxFile = size_t(512) << 20;

int usage() {
  std::fputs(
      "usage: fakeindex --root DIR --ca-out CA.pem [--redirect PATH=URL] [--status PATH=CODE]\n"
      "                 [--slow PATH] [--no-length PATH]\n",
      stderr);
  return 2;
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Only the index server's own paths, and no segment that leaves the folder.
bool served(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> s = segments(path);
  for (const std::string& seg : s) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string::npos) return false;
  }
  if (s.empty() || s[0] != "v1") return false;
  if (s.size() == 2) return s[1] == "index";
  if (s.size() == 6 && s[1] == "modules") return true;
  if (s.size() == 4 && s[1] == "app") return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, caOut;
  std::map<std::string, std::string> redirects;
  std::map<std::string, int> statuses;
  std::set<std::string> slow, noLength;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    size_t eq = v.find('=');
    if (a == "--root") {
      root = v;
    } else if (a == "--ca-out") {
      caOut = v;
    } else if (a == "--redirect" && eq != std::string::npos) {
      redirects[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--status" && eq != std::string::npos) {
      statuses[v.substr(0, eq)] = std::atoi(v.substr(eq + 1).c_str());
    } else if (a == "--slow") {
      slow.insert(v);
    } else if (a == "--no-length") {
      noLength.insert(v);
    } else {
      return usage();
    }
  }
  if (root.empty() || caOut.empty()) return usage();

  auto certs = base::MakeTestCerts();
  if (!certs) {
    std::fprintf(stderr, "fakeindex: %s\n", certs.error().Text().c_str());
    return 1;
  }
  auto ca = base::ReadFile((*certs)->CA, 1 << 20);
  if (!ca) {
    std::fprintf(stderr, "fakeindex: %s\n", ca.error().Text().c_str());
    return 1;
  }
  if (base::Error err = base::WriteFileAtomic(caOut, *ca, 0644)) {
    std::fprintf(stderr, "fakeindex: %s\n", err.Text().c_str());
    return 1;
  }

  std::mutex out;
  auto routes = [&](httplib::Server& srv) {
    srv.set_logger([&out](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard g(out);
      std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
      std::fflush(stdout);
    });
    srv.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string& path = req.path;
      if (auto r = redirects.find(path); r != redirects.end()) {
        res.set_redirect(r->second, 302);
        return;
      }
      if (auto s = statuses.find(path); s != statuses.end()) {
        res.status = s->second;
        return;
      }
      if (!served(path)) {
        res.status = 404;
        return;
      }
      auto data = base::ReadRegularFile(root + path, kMaxFile);
      if (!data) {
        res.status = 404;
        return;
      }
      auto body = std::make_shared<std::string>(std::move(*data));
      if (slow.contains(path)) {
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t off, size_t, httplib::DataSink& sink) {
                                   struct timespec ts{1, 0};
                                   nanosleep(&ts, nullptr);
                                   return sink.write(body->data() + off, 1);
                                 });
      } else if (noLength.contains(path)) {
        res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
          if (off >= body->size()) {
            sink.done();
            return true;
          }
          size_t n = std::min<size_t>(body->size() - off, 16384);
          return sink.write(body->data() + off, n);
        });
      } else {
        res.set_content(*body, "application/octet-stream");
      }
    });
  };
  auto srv = base::FakeHTTP::StartTLS(routes, (*certs)->Cert, (*certs)->Key);
  // The server holds the key pair in memory and caOut has the CA: the
  // folder goes now, so a server killed outright leaves none behind.
  certs->reset();
  if (!srv) {
    std::fprintf(stderr, "fakeindex: %s\n", srv.error().Text().c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  {
    std::lock_guard g(out);
    std::printf("ready %s\n", (*srv)->URL().c_str());
    std::fflush(stdout);
  }
  while (stop == 0) {
    struct timespec ts{0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
