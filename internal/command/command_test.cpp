/*
 * Exercises the command registry from parsing and checking to running, mostly through a fixture
 * with commands for the different ways of declaring values. Its handlers append a line to ran and
 * its observer appends the ID to observed, so a test can tell which calls got through and in what
 * order. Error texts are compared word for word, so a changed message in the registry fails here.
 */
#include "internal/command/command.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vantrel::command {
namespace {

base::Error positive(std::string_view v) {
  if (v.empty() || v[0] == '-') return base::New("must be positive");
  return {};
}

// A registry with one command per parameter kind, recording what ran.
struct Fixture {
  Registry reg;
  std::vector<std::string> ran;
  std::vector<std::string> observed;
  std::vector<std::string> places{"home", "work"};

  // The handlers, the place list and the observer all capture this, so a Fixture must stay where
  // it was built; a copy's commands would still write to the original.
  Fixture() {
    auto record = [this](std::string id) {
      // id is captured by value because the handler runs long after record has returned. It
      // returns nothing, which Handler turns into success.
      return [this, id](const Args& a) {
        std::string line = id;
        for (const auto& [k, v] : a) line += " " + k + "=" + v;
        ran.push_back(line);
      };
    };
    // Reads places at the time of the call, so a later change to the vector changes which values
    // are valid.
    auto listPlaces = [this](std::vector<std::string>& out) {
      out.insert(out.end(), places.begin(), places.end());
    };
    auto lanes = [](std::vector<std::string>& out) {
      out.push_back("work");
      out.push_back("incident");
    };
    Add({"place.go",
         "Go to a bookmark",
         {{"name", "the bookmark", true, Listed(listPlaces)}},
         record("place.go")});
    Add({"view.kind",
         "Show one kind",
         {{"kind", "the kind", true, OneOf("host", "pod")}},
         record("view.kind")});
    Add({"time.last",
         "Show the last span",
         {{"span", "how far back", false, Free(positive, "15m", "1h")}},
         record("time.last")});
    Add({"place.save",
         "Bookmark this place",
         {{"name", "a name", true, Suggested(positive, listPlaces)}},
         record("place.save")});
    Add({"lanes.show",
         "Show lanes",
         {{"lanes", "which lanes", true, Several(lanes)},
          {"stack", "stack them", false, OneOf("true", "false")}},
         record("lanes.show")});
    Add({"app.quit", "Quit", {}, record("app.quit")});
    reg.Observe([this](std::string_view id) { observed.emplace_back(id); });
  }
  void Add(Command c) {
    base::Error err = reg.Add(std::move(c));
    EXPECT_FALSE(err) << err.Text();
  }
};

TEST(Registry, Messages) {
  Fixture f;
  struct Case {
    std::string id;
    Args args;
    std::string want;  // "" for a valid call
  } cases[] = {
      {"nope", {}, "unknown command \"nope\""},
      {"app.quit", {{"x", "1"}}, "command \"app.quit\" has no argument \"x\""},
      {"time.last", {{"span", "15m"}, {"extra", "1"}},
       "command \"time.last\" has no argument \"extra\""},
      {"place.go", {}, "place.go needs name="},
      {"place.go", {{"name", ""}}, "name needs a value"},
      {"place.go", {{"name", "gym"}}, "no name \"gym\""},
      {"place.go", {{"name", "work"}}, ""},
      {"view.kind", {{"kind", "vm"}}, "kind \"vm\" is not one of host, pod"},
      {"view.kind", {{"kind", "Host"}}, "kind \"Host\" is not one of host, pod"},
      {"view.kind", {{"kind", "pod"}}, ""},
      {"time.last", {}, ""},
      {"time.last", {{"span", "-5m"}}, "span \"-5m\": must be positive"},
      {"time.last", {{"span", "2d"}}, ""},
      {"place.save", {{"name", "gym"}}, ""},
      {"place.save", {{"name", "-x"}}, "name \"-x\": must be positive"},
      {"lanes.show", {{"lanes", "work,incident"}}, ""},
      {"lanes.show", {{"lanes", "work"}}, ""},
      {"lanes.show", {{"lanes", "work,,incident"}}, "lanes \"work,,incident\": \"\" is not listed"},
      {"lanes.show", {{"lanes", "work,ops"}}, "lanes \"work,ops\": \"ops\" is not listed"},
      {"lanes.show", {{"stack", "true"}}, "lanes.show needs lanes="},
  };
  for (const auto& c : cases) {
    base::Error err = f.reg.Check(c.id, c.args);
    // An error that is not set has an empty text, so one comparison covers both accepted and
    // refused calls.
    EXPECT_EQ(err.Text(), c.want) << c.id;
  }
  // Check stops short of the handler and the observer, even for the valid cases.
  EXPECT_TRUE(f.ran.empty());
  EXPECT_TRUE(f.observed.empty());
}

TEST(Registry, RunAndObserve) {
  Fixture f;
  // Replaces the observer set by the fixture, since the registry holds just one; otherwise IDs
  // would be recorded twice.
  f.reg.Observe([&f](std::string_view id) {
    // the handler has returned by now
    ASSERT_FALSE(f.ran.empty());
    EXPECT_EQ(f.ran.back().substr(0, id.size()), id);
    f.observed.emplace_back(id);
  });
  EXPECT_FALSE(f.reg.Run("place.go", {{"name", "home"}}));
  EXPECT_EQ(f.reg.Run("never", {}).Text(), "unknown command \"never\"");
  EXPECT_EQ(f.reg.Run("place.go", {{"name", "gym"}}).Text(), "no name \"gym\"");
  EXPECT_FALSE(f.reg.Run("app.quit", {}));
  // The unknown command and the refused value leave no trace in either list.
  EXPECT_EQ(f.ran, (std::vector<std::string>{"place.go name=home", "app.quit"}));
  EXPECT_EQ(f.observed, (std::vector<std::string>{"place.go", "app.quit"}));
}

TEST(Registry, ListedValuesAtBindTime) {
  Fixture f;
  Args gym{{"name", "gym"}};
  // gym is not among the places yet. The partial check lets it through because the parameter is
  // listed, while the full check refuses it.
  EXPECT_FALSE(f.reg.check("place.go", gym, false).err);
  EXPECT_EQ(f.reg.check("place.go", gym, true).err.Text(), "no name \"gym\"");
  // fixed values are still checked
  EXPECT_TRUE(f.reg.check("view.kind", {{"kind", "vm"}}, false).err);
  // No new registration is needed, as the list function is asked again on each check.
  f.places.push_back("gym");
  EXPECT_FALSE(f.reg.Check("place.go", gym));
}

TEST(Registry, AddRefuses) {
  Fixture f;
  auto noop = [](const Args&) {};
  EXPECT_EQ(f.reg.Add({"", "x", {}, noop}).Text(), "command \"\" needs an ID and a handler");
  // nullptr makes an empty Handler, which tests false and so counts as missing.
  EXPECT_EQ(f.reg.Add({"a.b", "x", {}, nullptr}).Text(),
            "command \"a.b\" needs an ID and a handler");
  EXPECT_EQ(f.reg.Add({"app.quit", "again", {}, noop}).Text(),
            "command \"app.quit\" is already registered");
  base::Error empty = f.reg.Add({"a.b", "x", {{"p", "", false, Values{}}}, noop});
  EXPECT_EQ(empty.Text(),
            "command \"a.b\" parameter \"p\" declares no values, so it cannot be completed");
  EXPECT_TRUE(base::Is(empty, ErrNoValues));
  // OneOf() with no values leaves nothing declared, just like a default Values.
  EXPECT_TRUE(base::Is(f.reg.Add({"a.b", "x", {{"p", "", false, OneOf()}}, noop}), ErrNoValues));
  size_t before = f.reg.All().size();
  // The refused attempts above stored nothing, so a.b is still free for the next Add.
  EXPECT_EQ(f.reg.Lookup("a.b"), nullptr);
  // Accepted without examples: Free stores an empty list, and that is enough to be declared.
  EXPECT_FALSE(f.reg.Add({"a.b", "x", {{"p", "", false, Free(positive)}}, noop}));
  ASSERT_EQ(f.reg.All().size(), before + 1);
  EXPECT_EQ(f.reg.All().back().ID, "a.b");
}

TEST(Params, KindsSuggestionsNotes) {
  Fixture f;
  // This pointer and the ones taken from it stay usable because the test adds no further command.
  const Command* go = f.reg.Lookup("place.go");
  ASSERT_NE(go, nullptr);
  const Param* name = go->Param("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(go->Param("other"), nullptr);
  EXPECT_EQ(name->Kind(), ValueKind::ListedValues);
  // Offered values go after what the caller passed in, so "x" stays first.
  EXPECT_EQ(name->Suggest({"x"}), (std::vector<std::string>{"x", "home", "work"}));
  EXPECT_EQ(f.reg.Lookup("view.kind")->Params[0].Kind(), ValueKind::FixedValues);
  EXPECT_EQ(f.reg.Lookup("time.last")->Params[0].Kind(), ValueKind::FreeValues);
  EXPECT_EQ(f.reg.Lookup("time.last")->Params[0].Suggest({}),
            (std::vector<std::string>{"15m", "1h"}));
  // place.save has both a check and a list, and the list decides the kind.
  EXPECT_EQ(f.reg.Lookup("place.save")->Params[0].Kind(), ValueKind::ListedValues);
  EXPECT_EQ(name->Note("home"), "");
  // Noted works on a copy that keeps the fixed values, which is why the checks below still accept
  // host and refuse pod.
  Param noted{"kind", "", false, OneOf("host").Noted([](std::string_view v) {
                return std::string(v) + "!";
              })};
  EXPECT_EQ(noted.Note("host"), "host!");
  EXPECT_FALSE(noted.Check("host"));
  // No registry is involved: tool.x is not registered anywhere and serves the messages alone.
  EXPECT_EQ(CheckArgs("tool.x", {noted}, {{"kind", "pod"}}).Text(),
            "kind \"pod\" is not one of host");
  EXPECT_EQ(CheckArgs("tool.x", {noted}, {{"other", "1"}}).Text(),
            "command \"tool.x\" has no argument \"other\"");
}

TEST(Args, Bool) {
  Args a{{"on", "true"}, {"up", "True"}, {"one", "1"}, {"yes", "yes"}};
  EXPECT_TRUE(a.Bool("on"));
  // A missing argument counts as false too, not as an error.
  for (const char* k : {"up", "one", "yes", "missing"}) EXPECT_FALSE(a.Bool(k)) << k;
}

TEST(ParseCall, Forms) {
  // The bytes e2 80 83 are the UTF-8 form of U+2003, a space outside ASCII. Blank text is a valid
  // empty call, not an error.
  for (const char* blank : {"", "   ", "\t \xe2\x80\x83"}) {
    auto c = ParseCall(blank);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->id, "");
    EXPECT_TRUE(c->args.empty());
  }
  auto c = ParseCall("  time.last\xe2\x80\x83span=2d  ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->id, "time.last");
  EXPECT_EQ(c->args, (Args{{"span", "2d"}}));
  c = ParseCall("x b=c=d x=1 x=2 e=");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->args, (Args{{"b", "c=d"}, {"x", "2"}, {"e", ""}}));
  for (const char* bad : {"x =2", "x flag"}) {
    auto r = ParseCall(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // bad + 2 skips "x ", leaving the argument that the message quotes: "=2" or "flag".
    EXPECT_EQ(r.error().Text(), base::Sprintf("argument %q should be name=value", bad + 2));
  }
  Fixture f;
  auto call = ParseCall("place.go name=");
  ASSERT_TRUE(call.has_value());
  // Parsing lets an empty value through; the parameter check is what refuses it.
  EXPECT_EQ(f.reg.Check(call->id, call->args).Text(), "name needs a value");
}

}  // namespace
}  // namespace vantrel::command
