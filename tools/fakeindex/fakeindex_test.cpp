// fakeindex with curl as an independent client: its ready line, files byte
// for byte, 404 for what it lacks, one output line per request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/readfile.h"
#include "base/testing/child.h"

namespace {

using namespace vantrel;

// What curl printed; its failure is reported without the body.
std::string curl(const std::vector<std::string>& args) {
  // With these two flags curl hides its progress meter but still writes errors to stderr, which
  // the status check prints. An HTTP error such as 404 leaves curl's exit status at 0, so requests
  // for missing paths go through this helper too.
  std::vector<std::string> argv = {"curl", "--silent", "--show-error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::Output(argv, 1 << 20, std::chrono::seconds(20));
  EXPECT_TRUE(out) << out.error().Text();
  if (!out) return "";
  EXPECT_EQ(out->Status, 0) << out->Stderr;
  return out->Stdout;
}

TEST(FakeIndex, ServesTheFolderOverTLS) {
  std::string t = (std::filesystem::temp_directory_path() / "vantrel-fakeindex-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  std::filesystem::create_directories(t + "/srv/v1/app/0.37.0");
  std::string index = "VANTREL-IDX-1.line\nsequence: 1\n";
  // At 70,000 bytes the index is longer than a 16 KiB TLS record can carry, so the comparison
  // covers a body sent in several records.
  index += std::string(70000, '#') + "\n";
  std::ofstream(t + "/srv/v1/index", std::ios::binary) << index;
  std::ofstream(t + "/srv/v1/app/0.37.0/release", std::ios::binary) << "release";
  // This file really exists one level above the served root, so the 404 for it below cannot come
  // from a missing file.
  std::ofstream(t + "/secret", std::ios::binary) << "outside";

  auto child = base::Child::Start({FAKEINDEX, "--root", t + "/srv", "--ca-out", t + "/ca.pem", "--no-length",
                                   "/v1/app/0.37.0/release", "--status", "/v1/gone=410"});
  ASSERT_TRUE(child) << child.error().Text();
  auto url = (*child)->WaitFor("ready ", std::chrono::seconds(20));
  ASSERT_TRUE(url) << (*child)->Log();
  ASSERT_TRUE(url->starts_with("https://127.0.0.1:")) << *url;

  const std::string ca = t + "/ca.pem";
  EXPECT_EQ(curl({"--cacert", ca, *url + "/v1/index"}), index);
  EXPECT_EQ(curl({"--cacert", ca, *url + "/v1/app/0.37.0/release"}), "release");
  EXPECT_EQ(curl({"--cacert", ca, "--write-out", "%{http_code}", "--output", "/dev/null", *url + "/v1/missing"}), "404");
  // Without --path-as-is curl would fold /v1/../secret into /secret before sending, and the server
  // would never see the dots.
  EXPECT_EQ(curl({"--cacert", ca, "--write-out", "%{http_code}", "--output", "/dev/null", "--path-as-is",
                  *url + "/v1/../secret"}),
            "404");
  EXPECT_EQ(curl({"--cacert", ca, "--write-out", "%{http_code}", "--output", "/dev/null", *url + "/v1/gone"}), "410");

  // curl may return before the server's output line reaches the log, so this polls up to ten
  // seconds for the last request's line. The expectations below then read that one snapshot.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    log = (*child)->Log();
    if (log.find("GET /v1/gone 410") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(log.find("GET /v1/index 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/missing 404\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/../secret 404\n"), std::string::npos) << log;
  (*child)->Kill();
  std::filesystem::remove_all(t);
}

}  // namespace
