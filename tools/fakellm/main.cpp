// fakellm: a stand-in language-model service on 127.0.0.1 for live trials.
//
//   fakellm --wire anthropic|ollama|openai|zen|vertex --script <file> [--record <file>]
//           [--tls <dir>] (vertex: HTTPS, with ca.pem, service-account.json and user-login.json in dir)
//           [--capabilities tools,thinking] [--context N] [--key K]
//
// Prints "ready http://127.0.0.1:<port>" and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "base/flag.h"
#include "base/readfile.h"
#include "base/strconv.h"
#include "tools/fakellm/fakellm.h"

using namespace vantrel;

// Bad arguments end with code 2, a script that can't be read or parsed or a server that can't
// start with 1, and a signal with 0. Everything is checked before the server starts.
int main(int argc, char** argv) {
  std::string wire = "anthropic", script, record, tls, caps = "completion,tools", context = "0", key;
  base::FlagSet fs("fakellm");
  fs.String("wire", &wire, "the wire spoken: anthropic, ollama, openai, zen or vertex");
  fs.String("script", &script, "the script's JSON file: one answer a request");
  fs.String("tls", &tls, "vertex: serve HTTPS and write ca.pem and the credentials into this folder");
  fs.String("record", &record, "a file each request is appended to as a JSON line");
  fs.String("capabilities", &caps, "ollama: the model's capabilities, comma-separated");
  fs.String("context", &context, "ollama: the context length the model reports; 0 none");
  fs.String("key", &key, "the only x-api-key or bearer key let in (default: any that is not empty)");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  if (base::Error err = fs.Parse(args, out)) {
    std::cerr << out;
    return 2;
  }
  fakellm::Options o;
  if (wire == "anthropic") {
    o.Wire = fakellm::Wire::Anthropic;
  } else if (wire == "ollama") {
    o.Wire = fakellm::Wire::Ollama;
  } else if (wire == "openai") {
    o.Wire = fakellm::Wire::OpenAI;
  } else if (wire == "zen") {
    o.Wire = fakellm::Wire::Zen;
  } else if (wire == "vertex") {
    o.Wire = fakellm::Wire::Vertex;
  } else {
    std::cerr << "fakellm: --wire must be anthropic, ollama, openai, zen or vertex\n";
    return 2;
  }
  if (script.empty()) {
    std::cerr << "fakellm: --script is required\n";
    return 2;
  }
  // 16 << 20 is 16 MiB, the bound passed for the script's size.
  auto text = base::ReadFile(script, 16 << 20);
  if (!text) {
    std::cerr << "fakellm: " << text.error().Text() << "\n";
    return 1;
  }
  auto answers = fakellm::ParseScript(*text);
  if (!answers) {
    std::cerr << "fakellm: " << answers.error().Text() << "\n";
    return 1;
  }
  o.Script = std::move(*answers);
  o.Record = record;
  if (!tls.empty() && o.Wire != fakellm::Wire::Vertex) {
    std::cerr << "fakellm: --tls is only for --wire vertex\n";
    return 2;
  }
  o.TLSDir = tls;
  o.Key = key;
  // Options starts with a default list, which would stay in front of the flag's names if it were
  // not cleared. Without the flag, caps brings the same two back.
  o.Capabilities.clear();
  // Empty names are skipped: "tools,,thinking" gives tools and thinking. At the last name comma
  // becomes caps.size(), so start ends one past it and the loop stops.
  for (size_t start = 0; start <= caps.size();) {
    size_t comma = caps.find(',', start);
    if (comma == std::string::npos) comma = caps.size();
    if (comma > start) o.Capabilities.push_back(caps.substr(start, comma - start));
    start = comma + 1;
  }
  auto n = base::ParseInt(context, 10, 64);
  if (!n || *n < 0) {
    std::cerr << "fakellm: --context must be a whole number\n";
    return 2;
  }
  o.Context = *n;

  // The signals are blocked before Start because new threads inherit the mask. A server thread
  // with them open would take the default action and end the process before sigwait sees the
  // signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto srv = fakellm::Server::Start(std::move(o));
  if (!srv) {
    std::cerr << "fakellm: " << srv.error().Text() << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process reading through a pipe gets the line at once.
  std::cout << "ready " << (*srv)->URL() << std::endl;
  int sig = 0;
  // Waits here while the server's threads answer; returning then destroys srv, which stops the
  // server.
  sigwait(&set, &sig);
  return 0;
}
