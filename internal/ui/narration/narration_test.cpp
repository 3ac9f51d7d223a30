/*
 * Checks the panel through its public calls, comparing its blocks as short strings. A small stored
 * world supplies the entities and the groups that citations resolve to. The tests cover parsing,
 * streaming in pieces against parsing at once, link resolution and limits, link focus, the notes,
 * and the cleaning of shown text. Several write view fields such as Kept themselves, standing in
 * for the drawing.
 */
#include "internal/ui/narration/narration.h"

#include <gtest/gtest.h>

#include "sdk/model/store.h"

namespace vantrel::narration {
namespace {

// The result is dereferenced at once, so native must make a valid ref. In citations such a ref is
// written as "m/host/" and the native id.
model::EntityRef ref(const std::string& native) { return *model::NewEntityRef("m", "host", native); }

model::Entity entity(const std::string& native, std::string name) {
  model::Entity e;
  e.Ref = ref(native);
  e.Kind = model::Kind("host");
  e.Name = std::move(name);
  e.Source = model::ModuleID("m");
  return e;
}

// A world of web-1 ("web one"), web-2 (unnamed) and db-1 ("database"),
// with web-1 the face of a same-as group holding web-9.
struct world {
  // The snapshot and the groups are both taken from this one store, so the refs in them agree.
  model::Store store;
  model::SnapshotPtr snap;
  std::shared_ptr<const model::Groups> groups;
  world() {
    model::ChangeSet cs;
    cs.Upserts = {entity("web-1", "web one"), entity("web-2", ""), entity("db-1", "database"),
                  entity("web-9", "web nine")};
    model::Edge e;
    e.From = ref("web-9");
    e.To = ref("web-1");
    e.Rel = model::Relation(model::kSameAs);
    e.Source = model::ModuleID("m");
    cs.Edges.push_back(e);
    // Apply takes the change set by move; cs is not to be used after this. A failed Apply is
    // reported by the EXPECT below, but the constructor goes on.
    auto [s, err] = store.Apply(std::move(cs));
    EXPECT_FALSE(err) << err.Text();
    snap = s;
    groups = std::make_shared<const model::Groups>(model::GroupsOf(snap));
  }
};

// Each block as "item|kinds|texts": kinds one letter a span (t c l u).
std::vector<std::string> blocks(const Panel& p) {
  std::vector<std::string> out;
  for (const ui::NarrationBlock& b : p.View().Blocks) {
    std::string kinds, texts;
    for (const ui::NarrationSpan& s : b.Spans) {
      // Indexes the letters by the enum's value, so it relies on the kinds being numbered text,
      // code, link, unknown from 0.
      kinds.push_back("tclu"[s.Kind]);
      texts += "[" + s.Text + "]";
    }
    out.push_back(std::string(b.Item ? "item|" : "para|") + kinds + "|" + texts);
  }
  return out;
}

// The expected lists pin the edge cases: "-x" without a space is no item, an unclosed code span
// ends with its block, and an unclosed citation hides what follows but keeps " and " before it.
TEST(Narration, ParsesParagraphsItemsSpansAndCitations) {
  world w;
  struct tc {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\n\nc", {"para|t|[a b]", "para|t|[c]"}},
      {"  a  \n\n\n  b\n", {"para|t|[a]", "para|t|[b]"}},
      {"- one\n  and more\n* two\n-x", {"item|t|[one and more]", "item|t|[two -x]"}},
      {"-x\n\n*y", {"para|t|[-x]", "para|t|[*y]"}},
      {"use `cpu` on [[m/host/web-1]].", {"para|tctlt|[use ][cpu][ on ][web one][.]"}},
      {"a [b] c", {"para|tt|[a [][b] c]"}},
      {"see [[m/host/db-1]] and [[m/host/web", {"para|tlt|[see ][database][ and ]"}},
      {"a `open code\n\nnext", {"para|tc|[a ][open code]", "para|t|[next]"}},
      {"[[ m/host/nope ]]", {"para|u|[m/host/nope (unknown)]"}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const tc& c : cases) {
    Panel p;
    p.SetWorld(w.snap);
    // An empty text equals what a new panel already holds, so only the non-empty cases report a
    // change.
    EXPECT_EQ(p.SetText(c.text), !c.text.empty());
    EXPECT_EQ(blocks(p), c.want) << c.text;
  }
}

// Each block as "item|kinds|text" with neighbouring spans of one kind joined.
std::vector<std::string> joined(const Panel& p) {
  std::vector<std::string> out;
  for (const ui::NarrationBlock& b : p.View().Blocks) {
    std::string kinds, texts;
    for (const ui::NarrationSpan& s : b.Spans) {
      const char k = "tclu"[s.Kind];
      // Streaming can cut plain text differently: "a [" followed by "b" leaves one span "a [b",
      // where a single parse gives "a [" and "b". Joining hides that difference, while links and
      // unknown citations stay apart because each stands for one citation.
      if (kinds.empty() || kinds.back() != k || k == 'l' || k == 'u') {
        kinds.push_back(k);
        texts += "|";
      }
      texts += s.Text;
    }
    out.push_back(std::string(b.Item ? "item|" : "para|") + kinds + texts);
  }
  return out;
}

// An answer streamed in pieces of any size reads as the whole answer does,
// and the panel says which blocks stayed as they were.
TEST(Narration, StreamedPiecesParseAsTheWholeAnswer) {
  // The texts put the hard spots where a cut can fall: runs of spaces, multi-byte characters,
  // citation brackets, a lone "-" or "*" that may yet become an item, and lines holding only
  // space.
  world w;
  const std::string texts[] = {
      "one long paragraph of words that goes on   and on\nacross lines",
      "- an item `with code` and [[m/host/web-1]] cited\n- next [x] item\n\nthen text",
      "a `code span that is never closed and grows",
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
      "caf\xc3\xa9 \xe2\x80\xaeright\xe2\x80\xac and \xf0\x9f\x98\x80 done",
      "-\n- x\n*\n* y\n  \n\t[[m/host/db-1]]",
  };
  for (const std::string& text : texts) {
    Panel whole;
    whole.SetWorld(w.snap);
    whole.SetText(text);
    // Steps of 1 to 3 bytes split characters and double brackets, while 64 takes the shorter texts
    // in one piece.
    for (size_t step : {1, 2, 3, 7, 64}) {
      Panel p;
      p.SetWorld(w.snap);
      p.Open("q");
      for (size_t at = 0; at < text.size(); at += step) {
        EXPECT_TRUE(p.Append(std::string_view(text).substr(at, step)));
        p.View().Kept = p.View().Blocks.size();  // as the drawing does
      }
      EXPECT_EQ(joined(p), joined(whole)) << text << " by " << step;
      // The stored text must be byte for byte what was sent, even where shown text leaves
      // characters out.
      EXPECT_EQ(p.Text(), text);
    }
  }

  // Which blocks a change leaves alone.
  Panel p;
  p.Open("q");
  p.SetText("first\n\nsecond");
  // Acts as if both blocks had been drawn, so the next change shows how far Kept falls.
  p.View().Kept = 2;
  // No newline or mark is in this piece, so it goes straight onto the span of block 1 and touch(1,
  // true) follows.
  p.Append(" word");
  EXPECT_EQ(p.View().Kept, 1u);
  EXPECT_TRUE(p.View().Grown);
  // The newline forces a reparse from block 1. That block comes out equal, which passes as
  // lengthened, so Grown stays true although a third block was added.
  p.Append("\n- third");  // the second block stays as it was
  EXPECT_EQ(p.View().Kept, 1u);
  EXPECT_TRUE(p.View().Grown);
  p.View().Kept = 3;
  // The backtick forces a reparse of block 2, which now has two spans instead of one, so it cannot
  // pass as grown.
  p.Append(" and `code`");  // new spans in the last block
  EXPECT_EQ(p.View().Kept, 2u);
  EXPECT_FALSE(p.View().Grown);
  p.View().Kept = 3;
  // Not a continuation of the stored text, so everything is parsed anew and no block is kept.
  p.SetText("other");
  EXPECT_EQ(p.View().Kept, 0u);
  EXPECT_FALSE(p.Append(""));
}

TEST(Narration, CitationsResolveThroughFacesAndOnly) {
  world w;
  Panel p;
  p.SetWorld(w.snap);
  p.SetGroups(w.groups);
  // web-9 shows its face's name, the unnamed web-2 shows its native id, and db-1 is cited twice to
  // show that links are not merged.
  p.SetText("[[m/host/web-9]] [[m/host/web-2]] [[m/host/db-1]] [[m/host/db-1]]");
  EXPECT_EQ(blocks(p), std::vector<std::string>{"para|ltltltl|[web one][ ][web-2][ ][database][ ][database]"});
  EXPECT_EQ(p.Links(), (std::vector<model::EntityRef>{ref("web-1"), ref("web-2"), ref("db-1"), ref("db-1")}));
  // Seven spans alternate links and spaces, so span 6 is the fourth citation and has link index 3.
  EXPECT_EQ(p.View().Blocks[0].Spans[6].Link, 3);

  // The face is allowed through its member's ref, and the other way round.
  p.CiteOnly({ref("db-1"), ref("web-1")});
  EXPECT_EQ(blocks(p), std::vector<std::string>{
                           "para|ltutltl|[web one][ ][m/host/web-2 (unknown)][ ][database][ ][database]"});
  // An empty list is still a limit, unlike never calling CiteOnly, so every citation turns
  // unknown.
  p.CiteOnly({});
  for (const ui::NarrationSpan& s : p.View().Blocks[0].Spans) {
    if (s.Text == " ") continue;
    EXPECT_EQ(s.Kind, ui::SpanUnknown) << s.Text;
  }
  EXPECT_TRUE(p.Links().empty());

  // Without the world nothing links; a relink that changes nothing keeps
  // the version.
  Panel q;
  q.SetText("[[m/host/db-1]]");
  EXPECT_EQ(q.View().Blocks[0].Spans[0].Kind, ui::SpanUnknown);
  EXPECT_TRUE(q.SetWorld(w.snap));
  EXPECT_EQ(q.View().Blocks[0].Spans[0].Kind, ui::SpanLink);
  uint64_t v = q.View().Version;
  // The panel starts without groups, so a null pointer equals what it holds. The next call does
  // relink, but db-1 resolves as before and nothing counts as changed.
  EXPECT_FALSE(q.SetGroups(nullptr));
  EXPECT_FALSE(q.SetGroups(w.groups));
  EXPECT_EQ(q.View().Version, v);
  EXPECT_FALSE(q.SetText("[[m/host/db-1]]"));
}

TEST(Narration, TabCyclesLinksAndEnterFollowsTheFocus) {
  world w;
  Panel p;
  p.SetWorld(w.snap);
  EXPECT_FALSE(p.Key(input::KeyTab, 0).second);  // no links
  p.SetText("[[m/host/web-1]] [[m/host/web-2]] [[m/host/db-1]]");
  EXPECT_FALSE(p.Key(input::KeyEnter, 0).second);  // nothing focused
  EXPECT_TRUE(p.Key(input::KeyTab, 0).second);
  EXPECT_EQ(p.View().Focused, 0);
  // Steps back from link 0 and wraps to the last of the three.
  p.Key(input::KeyTab, input::ModShift);
  EXPECT_EQ(p.View().Focused, 2);
  auto [to, taken] = p.Key(input::KeyEnter, 0);
  EXPECT_TRUE(taken);
  EXPECT_EQ(to, ref("db-1"));
  p.Key(input::KeyTab, 0);
  EXPECT_EQ(p.View().Focused, 0);

  Panel q;
  q.SetWorld(w.snap);
  q.SetText("[[m/host/web-1]] [[m/host/web-2]] [[m/host/db-1]]");
  q.Key(input::KeyTab, input::ModShift);  // from no focus: the last link
  EXPECT_EQ(q.View().Focused, 2);
  // A key other than Tab and Enter is left to the caller.
  EXPECT_FALSE(q.Key('a', 0).second);
  EXPECT_EQ(q.Follow(1).first, ref("web-2"));
  EXPECT_FALSE(q.Follow(3).second);
  // A link that goes away drops a focus beyond the rest.
  q.SetText("[[m/host/web-1]]");
  EXPECT_EQ(q.View().Focused, -1);
}

TEST(Narration, TokensNotesAndQuestions) {
  Panel p;
  EXPECT_FALSE(p.SetTokens(0, 0));
  EXPECT_TRUE(p.SetTokens(0, 200000));
  // Without used tokens the note stays empty, whatever the limit.
  EXPECT_EQ(p.View().Tokens, "");
  p.SetTokens(1500, 0);
  EXPECT_EQ(p.View().Tokens, "1,500 tokens");
  p.SetTokens(1500, 200000);
  EXPECT_EQ(p.View().Tokens, "1,500 of 200,000 tokens");
  p.Open("why?");  // a new question keeps the conversation's tokens
  EXPECT_EQ(p.View().Tokens, "1,500 of 200,000 tokens");
  EXPECT_TRUE(p.View().Thinking);
  EXPECT_TRUE(p.IsOpen());

  EXPECT_TRUE(p.End("request: down"));
  EXPECT_FALSE(p.View().Thinking);
  EXPECT_TRUE(p.Ask("Allow: showed Geo? Y allows, N declines"));
  EXPECT_EQ(p.View().Note, "Allow: showed Geo? Y allows, N declines");
  EXPECT_FALSE(p.Ask("Allow: showed Geo? Y allows, N declines"));
  // Withdrawing the question uncovers the end note set before it.
  EXPECT_TRUE(p.Ask(""));
  EXPECT_EQ(p.View().Note, "request: down");

  p.Show("steps");
  uint64_t v = p.View().Version;
  // Show has already emptied the note and left Thinking off, so ending with an empty note changes
  // nothing and must not raise the Version.
  EXPECT_FALSE(p.End(""));
  EXPECT_EQ(p.View().Version, v);
  EXPECT_TRUE(p.SetSteps({"a", "b"}));
  EXPECT_FALSE(p.SetSteps({"a", "b"}));
  EXPECT_EQ(p.View().Steps, (std::vector<std::string>{"a", "b"}));

  p.Reset("Ask the model: press Ctrl+K");
  EXPECT_EQ(p.View().Tokens, "");
  EXPECT_EQ(p.View().Question, "Ask the model: press Ctrl+K");
  EXPECT_TRUE(p.IsOpen());  // Reset leaves it open
  p.Toggle();
  EXPECT_FALSE(p.IsOpen());
}

TEST(Narration, ShownTextsLoseControlsAndBidiOverridesButTheStoredTextKeepsThem) {
  const std::string evil = "a\x1b[31m\xc2\x85 b\xe2\x80\xaeZ\xe2\x81\xa6\tc";
  Panel p;
  p.Open(evil);
  // Only the control byte itself goes, so the "[31m" after it stays as plain text; the tab comes
  // out as a space.
  EXPECT_EQ(p.View().Question, "a[31m bZ c");
  EXPECT_TRUE(p.SetText(evil));
  // The "[" splits the text into two spans, so they are put together before comparing.
  std::string shown;
  for (const ui::NarrationSpan& s : p.View().Blocks[0].Spans) shown += s.Text;
  EXPECT_EQ(shown, "a[31m bZ c");
  // Compared with the stored raw text; against the cleaned text it would look like a change on
  // every call.
  EXPECT_FALSE(p.SetText(evil));
  p.SetSteps({evil});
  EXPECT_EQ(p.View().Steps[0], "a[31m bZ c");
  p.End(evil);
  EXPECT_EQ(p.View().Note, "a[31m bZ c");
}

}  // namespace
}  // namespace vantrel::narration
