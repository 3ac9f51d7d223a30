/*
 * Runs a program on pipes and trades whole lines with it, and runs a Node script over a plan file,
 * so that tests see both from outside as finished processes. A test builds a BridgeProcess, sends
 * lines, takes replies with Next, and calls Finish before Err, because Err reads until the stream
 * ends. toolResult unpacks a reply once it is parsed. A test calls needClient before runClient and
 * then checks for a skip or failure itself.
 */
#pragma once
// For the package's tests only: the bridge program run as a process with its
// streams on pipes, and the official MCP client run over a plan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/child.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace vantrel::mcp::testing {

using namespace std::chrono_literals;

// The bridge program with its three streams on pipes and XDG_RUNTIME_DIR
// set to runtime.
struct BridgeProcess {
  // Here and in the descriptors, -1 means there is nothing to reap or close.
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  // Bytes read beyond the last line handed out, kept for the following Next.
  std::string got;

  BridgeProcess(const std::string& runtime, std::vector<std::string> args,
                const std::string& program = VANTREL_MCP_BRIDGE) {
    int i[2], o[2], e[2];
    // Close-on-exec leaves the child only the copies made by dup2 below. If it also held the
    // writing end of its own input, closing that end here would never give it the end of input.
    EXPECT_EQ(::pipe2(i, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** p = environ; *p; p++)
      if (std::string(*p).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.push_back(*p);
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(i[0]);
    ::close(o[1]);
    ::close(e[1]);
    in = i[1];
    // The child's ends are closed above, so no writer is left here and these streams can end when
    // the child does.
    out = o[0];
    err = e[0];
  }
  // After Finish both in and pid are -1 and are passed over. A test that left early gives the
  // child no further time: the deadline is now.
  ~BridgeProcess() {
    if (in >= 0) ::close(in);
    if (pid > 0) base::Reap(pid, std::chrono::steady_clock::now());
    ::close(out);
    ::close(err);
  }
  void Send(const std::string& line) {
    std::string all = line + "\n";
    ASSERT_EQ(::write(in, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  }
  // Returns an empty text when no whole line came within 20 seconds; parsing that as JSON then
  // throws and fails the test.
  std::string Next() {
    base::ReadUntil(out, std::chrono::steady_clock::now() + 20s, true, got);
    size_t nl = got.find('\n');
    if (nl == std::string::npos) return "";
    std::string line = got.substr(0, nl);
    got.erase(0, nl + 1);
    return line;
  }
  std::string Err() {
    std::string s;
    base::ReadUntil(err, std::chrono::steady_clock::now() + 5s, false, s);
    return s;
  }
  // Closing the input is what tells the bridge to end. Both fields are reset so that the
  // destructor does not close or reap a second time.
  int Finish() {
    ::close(in);
    in = -1;
    int code = base::Reap(pid, std::chrono::steady_clock::now() + 20s);
    pid = -1;
    return code;
  }
};

// The text and isError of a tool call's reply.
inline std::pair<std::string, bool> toolResult(const nlohmann::json& reply) {
  // at() throws when a key is missing, so a JSON-RPC error in place of a result fails the test
  // here.
  const nlohmann::json& r = reply.at("result");
  return {r.at("content").at(0).at("text").get<std::string>(), r.at("isError").get<bool>()};
}

// The official client's summary of a plan run, or null when it cannot run.
inline nlohmann::json runClient(const std::string& dir, const nlohmann::json& plan) {
  std::string planFile = dir + "/plan.json";
  std::ofstream(planFile) << plan.dump();
  auto got = base::Output({"node", std::string(VANTREL_MCP_CLIENT) + "/client.mjs", planFile}, 1 << 20, 60s);
  EXPECT_TRUE(got) << got.error().Text();
  if (!got) return nlohmann::json();
  EXPECT_EQ(got->Status, 0) << got->Stdout << got->Stderr;
  // Parsing without exceptions gives a discarded value on bad text, so that the output can be
  // shown in the failure.
  auto parsed = nlohmann::json::parse(got->Stdout, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << got->Stdout << got->Stderr;
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// Without Node the test is skipped, but Node without the client's package is a failure. Both
// macros return from this function only.
inline void needClient() {
  if (!base::LookPath("node", std::getenv("PATH") ? std::getenv("PATH") : ""))
    GTEST_SKIP() << "node is not installed; scripts/setup installs nodejs";
  ASSERT_TRUE(std::filesystem::is_directory(std::string(VANTREL_MCP_CLIENT) + "/node_modules/@modelcontextprotocol/sdk"))
      << "the official MCP client is missing from " << VANTREL_MCP_CLIENT
      << "/node_modules: scripts/setup installs it with npm ci";
}

}  // namespace vantrel::mcp::testing
