/*
 * Pins the term grammar, the instance-name grammar, the core tables and the reference upgrades.
 * Error texts are compared in full, and base::Is confirms the sentinel each one wraps, so
 * rewording a message in the validators breaks these tests.
 */
#include "sdk/model/vocab.h"

#include <gtest/gtest.h>

#include "sdk/model/ref.h"

namespace vantrel::model {
namespace {

TEST(Vocab, KindChecks) {
  struct Case {
    const char* kind;
    const char* want;  // "" valid
  } cases[] = {
      {"host", ""},
      {"vantrel/bus", ""},
      {"my-kind_2", ""},
      {"", R"(invalid vocabulary term: kind "" (want lowercase letters, digits, '-', '_'))"},
      {"ns/", R"(invalid vocabulary term: kind "ns/" (want lowercase letters, digits, '-', '_'))"},
      {"/host", R"(invalid vocabulary term: kind "/host" (want lowercase letters, digits, '-', '_'))"},
      {"a/b/c", R"(invalid vocabulary term: kind "a/b/c" has more than one namespace)"},
      {"a//b", R"(invalid vocabulary term: kind "a//b" has more than one namespace)"},
      {"Host", R"(invalid vocabulary term: kind "Host" (want lowercase letters, digits, '-', '_'))"},
      {"höst", R"(invalid vocabulary term: kind "höst" (want lowercase letters, digits, '-', '_'))"},
      {"db.table", R"(invalid vocabulary term: kind "db.table" (want lowercase letters, digits, '-', '_'))"},
  };
  // A passing check returns an empty error whose text is "", so one comparison covers good and bad
  // rows; the sentinel is tested only where a message is expected.
  for (const Case& c : cases) {
    base::Error err = Kind(c.kind).Validate();
    EXPECT_EQ(err.Text(), c.want) << c.kind;
    if (*c.want) {
      EXPECT_TRUE(base::Is(err, ErrInvalidTerm));
    }
  }
  EXPECT_EQ(Relation("Runs").Validate().Text(),
            R"(invalid vocabulary term: relation "Runs" (want lowercase letters, digits, '-', '_'))");
}

TEST(Vocab, ModuleIDs) {
  // "db.table" passes here but fails as a kind, because instance names allow dots and have no
  // namespace; "a/b" shows the reverse.
  for (const char* ok : {"db.table", "this-machine", "prom_2"}) EXPECT_TRUE(ModuleID(ok).Validate().ok()) << ok;
  for (const char* bad : {"Prom", "", "a/b", "prøm"}) {
    base::Error err = ModuleID(bad).Validate();
    EXPECT_TRUE(base::Is(err, ErrInvalidRef)) << bad;
  }
  EXPECT_EQ(ModuleID("Prom").Validate().Text(), R"(invalid entity ref: bad instance name "Prom")");
}

TEST(Vocab, CoreAndNamespace) {
  EXPECT_EQ(Kind("vantrel/bus").Namespace(), "vantrel");
  EXPECT_FALSE(Kind("vantrel/bus").IsCore());
  EXPECT_EQ(Kind("host").Namespace(), "");
  EXPECT_TRUE(Kind("host").IsCore());
  EXPECT_TRUE(Relation("same_as").IsCore());
  // A namespace takes a name out of the core set, since the lookup compares the whole text, slash
  // included.
  EXPECT_FALSE(Relation("x/same_as").IsCore());
  // "runs_on" is a core relation, which shows that the two tables are searched separately.
  EXPECT_FALSE(Kind("runs_on").IsCore());

  std::vector<Kind> kinds = CoreKinds();
  ASSERT_EQ(kinds.size(), 16u);
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
  EXPECT_EQ(kinds.front(), "alert");
  // Changing the returned list must not reach a later call, as CoreKinds builds a new vector from
  // the constant table.
  kinds[0] = "changed";
  EXPECT_EQ(CoreKinds()[0], "alert");
}

TEST(Vocab, UpgradeRef) {
  struct Case {
    const char *kind, *native, *wantKind, *wantNative;
  } cases[] = {
      {"lornwick/bus", "x", "vantrel/bus", "x"},
      {"lornwick/module", "prom", "vantrel/module", "prom"},
      {"process", "lornwick", "process", "vantrel"},
      {"process", "sshd", "process", "sshd"},
      {"host", "lornwick", "host", "lornwick"},
  };
  // The rows cover a whole-kind rule that keeps the native id, an exact rule that replaces it, and
  // two near misses: "process" with another id, and the id "lornwick" under a kind that has no
  // rule.
  for (const Case& c : cases) {
    auto [k, n] = UpgradeRef(Kind(c.kind), c.native);
    EXPECT_EQ(k, c.wantKind);
    EXPECT_EQ(n, c.wantNative);
  }
}

}  // namespace
}  // namespace vantrel::model
