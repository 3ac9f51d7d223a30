/*
 * Checks names that sdk.h re-exports and how SecretOptions decodes, validates and reads a secret.
 * The first test makes small calls and comparisons through the aliases; the second goes from
 * option parsing to environment variables and then to files under a temporary HOME. It changes the
 * environment of the whole process.
 */
#include "sdk/sdk.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Sdk, ReExports) {
  auto p = sdk::IntParam("n", "Count", 1, 5);
  EXPECT_EQ(p.Type, module::ParamInt);
  auto d = sdk::DurationParam("for", "For", base::Minute, base::Hour);
  EXPECT_EQ(d.Max, base::Hour.Nanoseconds());
  EXPECT_TRUE(base::Is(module::NotOffered("search"), sdk::ErrNotOffered));
  auto ref = sdk::NewEntityRef("web", "host", "a/b");
  ASSERT_TRUE(ref.has_value());
  // The slash inside the name becomes %2F, so it cannot be taken for a separator between the
  // parts.
  EXPECT_EQ(ref->str(), "web/host/a%2Fb");
  EXPECT_EQ(sdk::List({sdk::String("a"), sdk::Number(1)}).String(), "[a, 1]");
  EXPECT_EQ(sdk::NewEventLog(2).Cap(), 2u);
  EXPECT_EQ(sdk::NewRing(0).Cap(), 1);
  // One hour is 3600 seconds; split into 120 steps, that is 30 seconds each.
  EXPECT_EQ(sdk::StepFor(data::TimeWindow{{}, model::TimePoint(std::chrono::hours(1))}, 120), 30 * base::Second);
  std::vector<data::Point> pts{{1, 1}, {2, 5}, {3, 2}};
  std::vector<data::Point> buf;
  // Three points fit the limit of 3, so the result is a view of pts itself, not a copy in buf.
  EXPECT_EQ(sdk::Downsample(pts, data::TimeWindow{}, 3, buf).data(), pts.data());
  EXPECT_EQ(sdk::Downsample(pts, data::TimeWindow{}, 1), (std::vector<data::Point>{{2, 5}}));
  EXPECT_TRUE(sdk::ErrNoEntity.Same(model::ErrNoEntity));
  EXPECT_TRUE(sdk::ErrAmbiguous.Same(model::ErrNotSame));
}

}  // namespace
}  // namespace vantrel

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantrel {
namespace {

struct Endpoint {
  std::string url;
  sdk::SecretOptions secret;
  // Inline puts the secret's keys beside url, which is why the unknown-option error lists all four
  // names together.
  void Describe(module::Fields& f) {
    f.Field("url", url);
    f.Inline(secret);
  }
};

std::string readErr(const sdk::SecretOptions& o) {
  auto r = o.Read();
  return r ? std::string("no error") : r.error().Text();
}

TEST(SecretOptions, KeysAndRead) {
  auto root = yaml::Parse("url: x\nsecret_envv: T\n");
  Endpoint ep;
  EXPECT_EQ(module::DecodeOptions(*root, ep).Text(),
            "line 2: unknown option \"secret_envv\" (want secret_env, secret_file, secret_keyring, url)");

  EXPECT_FALSE(sdk::SecretOptions{}.Set());
  auto none = sdk::SecretOptions{}.Read();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Reveal(), "");

  // The first two fields are the file and the environment variable, so this sets two sources; Read
  // refuses it by itself, without a prior Validate.
  sdk::SecretOptions two{"/f", "E", ""};
  EXPECT_EQ(two.Validate().Text(), "set only one of secret_file, secret_env or secret_keyring");
  EXPECT_EQ(two.Read().error().Text(), "set only one of secret_file, secret_env or secret_keyring");

  setenv("VT_SDK_EMPTY", "", 1);
  unsetenv("VT_SDK_UNSET");
  setenv("VT_SDK_TOKEN", " t0ken\n", 1);
  EXPECT_EQ(readErr(sdk::SecretOptions{"", "VT_SDK_EMPTY", ""}), "secret_env: VT_SDK_EMPTY is empty");
  EXPECT_EQ(readErr(sdk::SecretOptions{"", "VT_SDK_UNSET", ""}), "secret_env: VT_SDK_UNSET is not set");
  auto tok = sdk::SecretOptions{"", "VT_SDK_TOKEN", ""}.Read();
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->Reveal(), "t0ken");
  EXPECT_EQ(tok->String(), "[redacted]");

  auto dir = std::filesystem::temp_directory_path() / ("vt-sdk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so the text is written out before
  // Read opens the file.
  std::ofstream(dir / "blank") << "  \n\t";
  std::ofstream(dir / "k") << "s3cret\n";
  const char* oldHome = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string saved = oldHome ? oldHome : "";
  setenv("HOME", dir.c_str(), 1);
  EXPECT_EQ(readErr(sdk::SecretOptions{"~/blank", "", ""}), "secret_file: ~/blank is empty");
  auto k = sdk::SecretOptions{"~/k", "", ""}.Read();
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  EXPECT_EQ(k->Reveal(), "s3cret");
  // "~k" is not the home folder.
  EXPECT_EQ(readErr(sdk::SecretOptions{"~k", "", ""}),
            "secret_file: open ~k: no such file or directory");
  if (oldHome) setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel
