// The configuration examples of README.md and docs/guide: each ```yaml block
// is a whole configuration file that the program reads and whose modules it
// builds, as at a start; a block right after "<!-- refused: TEXT -->" must
// be refused with a message holding TEXT. The README's first configuration
// is docs/examples/first.yaml, word for word.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "cmd/vantrel/start.h"
#include "internal/kernel/config.h"

namespace vantrel::app {
namespace {

const std::string kDocsRoot = std::filesystem::weakly_canonical(std::string(VANTREL_TESTDATA) + "/../../..").string();

std::string docText(const std::string& rel) {
  auto text = base::ReadFile(base::JoinPath({kDocsRoot, rel}), 1 << 20);
  EXPECT_TRUE(text) << rel << ": " << text.error().Text();
  return text ? *text : "";
}

struct docExample {
  std::string file;
  int line = 0;        // of the opening fence
  std::string text;    // the block's lines
  std::string refused; // the message the reader must give, or empty
};

std::vector<docExample> docExamples(const std::string& rel) {
  std::vector<docExample> out;
  std::string text = docText(rel);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i] != "```yaml") continue;
    docExample e{rel, int(i + 1), "", ""};
    constexpr std::string_view kRefused = "<!-- refused: ";
    for (size_t k = i; k-- > 0 && !lines[k].empty();) {
      if (lines[k].starts_with(kRefused) && lines[k].ends_with(" -->"))
        e.refused = lines[k].substr(kRefused.size(), lines[k].size() - kRefused.size() - 4);
      break;
    }
    for (i++; i < lines.size() && lines[i] != "```"; i++) e.text += lines[i] + "\n";
    out.push_back(std::move(e));
  }
  return out;
}

// The reader's verdict on a configuration text: empty when it is read and
// every module is built.
std::string docVerdict(const std::string& text) {
  auto cfg = kernel::ParseConfig(text);
  if (!cfg) return cfg.error().Text();
  kernel::OpenedConfig opened{*cfg, "config.yaml", text, false};
  auto built = buildModules(base::Background(), opened);
  if (!built) return built.error().Text();
  return "";
}

TEST(Docs, ConfigurationExamplesAreReadAsTheProgramReadsThem) {
  // The secret the Proxmox example names must be there for it to be read.
  setenv("PVE_TOKEN_SECRET", "0f7e2c1a-docs-example", 0);
  std::vector<std::string> files = {"README.md"};
  for (const auto& f : std::filesystem::directory_iterator(kDocsRoot + "/docs/guide"))
    if (f.path().extension() == ".md") files.push_back("docs/guide/" + f.path().filename().string());
  int seen = 0;
  for (const std::string& f : files) {
    for (const docExample& e : docExamples(f)) {
      seen++;
      std::string got = docVerdict(e.text);
      if (e.refused.empty()) {
        EXPECT_EQ(got, "") << e.file << " line " << e.line;
      } else {
        EXPECT_NE(got.find(e.refused), std::string::npos)
            << e.file << " line " << e.line << ": said \"" << got << "\", the page says \"" << e.refused << "\"";
      }
    }
  }
  EXPECT_GT(seen, 0);
}

// Every option a kind's reader takes is named in the kind's section of the
// sources guide: the reader lists them when it refuses one it does not know.
TEST(Docs, EachSourceSectionNamesEveryOptionOfItsKind) {
  struct {
    const char* kind;
    const char* heading;
  } kinds[] = {{"localhost", "## This machine and Vantrel itself"}, {"internal", "## This machine and Vantrel itself"},
               {"prometheus", "## Prometheus and Alertmanager"},    {"docker", "## Docker or Podman"},
               {"proxmox", "## Proxmox VE"},                        {"kubernetes", "## Kubernetes"},
               {"sql", "## SQLite and PostgreSQL"},                 {"file", "## CSV and JSON files"},
               {"external", "## External modules"}};
  const std::string page = docText("docs/guide/sources.md");
  for (const auto& k : kinds) {
    size_t at = page.find(k.heading);
    ASSERT_NE(at, std::string::npos) << k.heading;
    const std::string section = page.substr(at, page.find("\n## ", at + 1) - at);
    std::string said = docVerdict(base::Sprintf("modules:\n  - kind: %s\n    name: x\n    options: {no_such_option: 1}\n", k.kind));
    size_t from = said.find("(want "), to = said.rfind(')');
    ASSERT_TRUE(from != std::string::npos && to > from) << k.kind << ": " << said;
    std::string keys = said.substr(from + 6, to - from - 6);
    for (size_t i = 0; i < keys.size();) {
      size_t comma = keys.find(", ", i);
      std::string key = keys.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      EXPECT_NE(section.find("`" + key + "`"), std::string::npos) << k.kind << " option " << key << " is not in " << k.heading;
      i = comma == std::string::npos ? keys.size() : comma + 2;
    }
  }
}

TEST(Docs, TheReadmesFirstConfigurationIsTheExampleFile) {
  const std::string first = docText("docs/examples/first.yaml");
  EXPECT_EQ(docVerdict(first), "");
  auto blocks = docExamples("README.md");
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front().text, first);
}

}  // namespace
}  // namespace vantrel::app
