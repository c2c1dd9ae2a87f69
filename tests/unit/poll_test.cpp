/*
 * Tests the poll's helpers in three groups. The first covers the EVENT envelope: escaping, telling
 * a typed envelope from plain text, reading the from attribute, and composing msg and file_drop
 * events. The second covers loop support: finding an agent's drop files, the handoff flag, the
 * loop deadline and the listen argv. The third covers turning received texts into single delivery
 * lines and checking poll ids. Most tests run a table of cases in a loop, labelled with
 * SCOPED_TRACE or a streamed value so a failure names its input. Folder cases build real files in
 * a TempDir and compare against canonical forward-slash paths.
 */
#include "vell/poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>

#include "common/vellery.hpp"
#include "vell/new_alarm.hpp"
#include "vell_test.hpp"

using namespace vell::poll;

namespace {

// Attribute and body escaping both replace &, double quote, < and >. Only the body turns each line
// feed into <br>, and it leaves a preceding carriage return in place, so "\r\n" becomes "\r<br>".
// Text that is already escaped is escaped again, so "&lt;" becomes "&amp;lt;". Tabs, apostrophes
// and high bytes pass through untouched.
TEST(Envelope, EscapingRules) {
  struct Case {
    const char* in;
    const char* attr;
    const char* body;
  };
  const Case cases[] = {
      {"a&b", "a&amp;b", "a&amp;b"},
      {"say \"hi\"", "say &quot;hi&quot;", "say &quot;hi&quot;"},
      {"<tag>", "&lt;tag&gt;", "&lt;tag&gt;"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"a\nb", "a\nb", "a<br>b"},
      {"crlf\r\nend", "crlf\r\nend", "crlf\r<br>end"},
      {"</EVENT>", "&lt;/EVENT&gt;", "&lt;/EVENT&gt;"},
      {"it's\ttab \xC3\xA9", "it's\ttab \xC3\xA9", "it's\ttab \xC3\xA9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(event_attr_escape(c.in), c.attr);
    EXPECT_EQ(event_body_escape(c.in), c.body);
  }
}

// A text counts as typed only when it begins exactly with "<EVENT" in upper case and ends exactly
// with "</EVENT>". A leading blank, a trailing line feed, a lower-case tag, or either tag missing
// makes it plain.
TEST(Envelope, TypedEnvelopeCheck) {
  struct Case {
    const char* text;
    bool typed;
  };
  const Case cases[] = {
      {"<EVENT type=\"echo_commune\" from=\"x\" timestamp=\"t\">hello</EVENT>", true},
      {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/a-commune.md\" from=\"a\"></EVENT>", true},
      {"", false},
      {"plain text", false},
      {"[COMMUNE]legacy prose[/COMMUNE]", false},
      {"<EVENT type=\"weird\" no closing tag", false},
      {"ship it </EVENT>", false},
      {"PULSE_TRIGGER (2026-05-14T00:00:00Z)", false},
      {" <EVENT type=\"msg\" from=\"a\">x</EVENT>", false},
      {"<EVENT type=\"msg\" from=\"a\">x</EVENT>\n", false},
      {"<event type=\"msg\" from=\"a\">x</EVENT>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(body_is_typed_event_envelope(c.text), c.typed) << c.text;
}

// The from value is unescaped once, so "&amp;lt;" yields "&lt;" rather than "<". Text before the
// tag is allowed. An empty value, an unterminated quote, a from placed before "<EVENT", a
// lower-case tag, or an event with no from all give nullopt.
TEST(Envelope, SenderExtraction) {
  struct Case {
    const char* text;
    std::optional<std::string> from;
  };
  const Case cases[] = {
      {"<EVENT type=\"msg\" from=\"&lt;weird&gt;&amp;co\">x</EVENT>", "<weird>&co"},
      {"<EVENT type=\"msg\" from=\"&amp;lt;\">x</EVENT>", "&lt;"},
      {"<EVENT type=\"msg\" from=\"a&quot;b\">x</EVENT>", "a\"b"},
      {"not an event at all", std::nullopt},
      {"<EVENT type=\"msg\" from=\"\">x</EVENT>", std::nullopt},
      {"<EVENT from=\"oops", std::nullopt},
      {"<EVENT type=\"alarm\" target-time=\"t1\" current-time=\"t2\">wake</EVENT>", std::nullopt},
      {"from=\"early\" <EVENT type=\"msg\">x</EVENT>", std::nullopt},
      {"<event type=\"msg\" from=\"lower\">x</event>", std::nullopt},
      // A plain substring search: a longer name ending in "from" matches.
      {"<EVENT type=\"x\" reply_from=\"r\" from=\"f\">b</EVENT>", "r"},
      {"prefix <EVENT type=\"msg\" from=\"later\">x</EVENT>", "later"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event_from_attr(c.text), c.from) << c.text;
}

// The path and sender are attribute-escaped and the body is empty. The result passes the typed
// check and gives back the unescaped sender. Neither kind ever emits "init_signoff".
TEST(Envelope, FileDropRoundTrip) {
  std::string e = compose_file_drop_event("signoff", "/w/<a>&\"b\"/.claude/x-signoff.md", "weird&from<x>");
  EXPECT_EQ(e,
            "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"/w/&lt;a&gt;&amp;&quot;b&quot;/.claude/x-signoff.md\" "
            "from=\"weird&amp;from&lt;x&gt;\"></EVENT>");
  EXPECT_TRUE(body_is_typed_event_envelope(e));
  EXPECT_EQ(parse_event_from_attr(e), "weird&from<x>");
  for (const char* kind : {"commune", "signoff"}) {
    EXPECT_EQ(compose_file_drop_event(kind, "/p", "a").find("init_signoff"), std::string::npos);
  }
}

// Each composed line must be a typed envelope with no raw line feed and exactly one "</EVENT>", at
// the very end; size() - 8 is where that eight-character tag starts. An empty sender is written as
// from="", which the parser reports as nullopt, hence the split expectation below.
TEST(Envelope, MsgEnvelopeRoundTrip) {
  struct Case {
    const char* from;
    const char* body;
    const char* line;
  };
  const Case cases[] = {
      {"weird&from<x>", "hi", "<EVENT type=\"msg\" from=\"weird&amp;from&lt;x&gt;\">hi</EVENT>"},
      {"&amp;lt;", "&amp;lt;", "<EVENT type=\"msg\" from=\"&amp;amp;lt;\">&amp;amp;lt;</EVENT>"},
      {"a", "see </EVENT> here", "<EVENT type=\"msg\" from=\"a\">see &lt;/EVENT&gt; here</EVENT>"},
      {"a", "one\r\ntwo\n", "<EVENT type=\"msg\" from=\"a\">one\r<br>two<br></EVENT>"},
      {"", "anonymous", "<EVENT type=\"msg\" from=\"\">anonymous</EVENT>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string e = compose_msg_event(c.from, c.body);
    EXPECT_EQ(e, c.line);
    EXPECT_TRUE(body_is_typed_event_envelope(e));
    EXPECT_EQ(e.find('\n'), std::string::npos);
    EXPECT_EQ(e.find("</EVENT>"), e.size() - 8);  // the body never closes the envelope early
    if (*c.from != '\0') EXPECT_EQ(parse_event_from_attr(e), c.from);
    else EXPECT_EQ(parse_event_from_attr(e), std::nullopt);
  }
}

}  // namespace

// --- The poll's helpers ------------------------------------------------

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vell_test::ScopedEnv;
using vell_test::TempDir;
using vell_test::write_file;

// scan_drop_files returns (kind, path) pairs for "<id>-commune.md" and then "<id>-signoff.md", in
// that order whatever order the files were made in. Each path is canonical, uses forward slashes
// only and has no "//?/" prefix. A fresh TempDir per case keeps one case's files out of the next.
TEST(PollHelpers, ScanDropFilesFindsWhatExistsCommuneFirst) {
  struct Case {
    std::vector<std::string> files;  // in .claude
    std::vector<std::string> kinds;  // expected, in order
  };
  const Case cases[] = {
      {{}, {}},
      {{"a1-signoff.md", "a1-commune.md"}, {"commune", "signoff"}},
      {{"a1-commune.md"}, {"commune"}},
      {{"a1-signoff.md"}, {"signoff"}},
      // Other agents' files and other names are not drop files of a1.
      {{"b2-commune.md", "a1-commune.txt", "a1-other.md"}, {}},
  };
  for (const auto& c : cases) {
    TempDir work;
    fs::create_directories(work.path() / ".claude");
    for (const auto& f : c.files) write_file(work.path() / ".claude" / f, "");  // empty files count
    auto found = scan_drop_files(work.path(), "a1");
    ASSERT_EQ(found.size(), c.kinds.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& [kind, path] = found[i];
      EXPECT_EQ(kind, c.kinds[i]);
      EXPECT_EQ(path, common::vellery::to_forward_slash(fs::canonical(work.path() / ".claude")) + "/a1-" + kind +
                          ".md");
      EXPECT_EQ(path.find('\\'), std::string::npos);
      EXPECT_FALSE(path.starts_with("//?/"));
    }
  }
}

// A missing drop folder gives an empty list. The id "../x" finds nothing even though
// "x-commune.md" sits one level above the scanned folder.
TEST(PollHelpers, ScanDropFilesWithoutFolderOrWithABadId) {
  TempDir work;
  EXPECT_TRUE(scan_drop_files(work.path(), "a1").empty());  // no .claude at all
  fs::create_directories(work.path() / ".claude");
  write_file(work.path() / "x-commune.md", "");
  EXPECT_TRUE(scan_drop_files(work.path() / ".claude", "../x").empty());
}

// Scanning through a directory symlink plus a trailing "." still reports the path with the link
// resolved to the real folder.
TEST(PollHelpers, ScanDropFilesGivesTheCanonicalPath) {
  TempDir root;
  fs::create_directories(root.path() / "real" / ".claude");
  write_file(root.path() / "real" / ".claude" / "a1-commune.md", "x");
  fs::create_directory_symlink(root.path() / "real", root.path() / "link");
  auto found = scan_drop_files(root.path() / "link" / ".", "a1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].second,
            common::vellery::to_forward_slash(fs::canonical(root.path()) / "real" / ".claude" / "a1-commune.md"));
}

// What counts is that VELL_HANDOFF_CHILD is present, so even an empty value gives true. The last
// value, made of two high bytes, reads as false.
TEST(PollHelpers, IsHandoffChild) {
  {
    ScopedEnv unset("VELL_HANDOFF_CHILD", std::nullopt);
    EXPECT_FALSE(is_handoff_child());
  }
  for (const char* value : {"", "1", "anything"}) {
    ScopedEnv set("VELL_HANDOFF_CHILD", std::string(value));
    EXPECT_TRUE(is_handoff_child()) << "'" << value << "'";
  }
  ScopedEnv bad("VELL_HANDOFF_CHILD", std::string("\xff\xfe"));
  EXPECT_FALSE(is_handoff_child());
}

// Only a body that starts exactly with upper-case "PULSE_TRIGGER" skips the wrap. A leading blank,
// lower case, an empty body or the timed-pulse text does not.
TEST(PollHelpers, BodySkipsEventWrap) {
  struct Case {
    const char* body;
    bool skips;
  };
  const Case cases[] = {
      {"PULSE_TRIGGER", true},
      {"PULSE_TRIGGER (2026-05-13T07:42:25Z)", true},
      {"regular message body", false},
      {"TIMED PULSE (target=...; fired=...): hi", false},
      {"", false},
      {" PULSE_TRIGGER", false},
      {"pulse_trigger", false},
  };
  for (const auto& c : cases) EXPECT_EQ(body_skips_event_wrap(c.body), c.skips) << c.body;
}

// compute_loop_deadline gives a steady_clock point at now plus base_ms, moved earlier to the alarm
// when the alarm (in seconds, like now_secs) comes sooner, and never before now. For example, a
// base of 60000 with an alarm 3 s ahead gives about 3000 ms; the slack there is wider because the
// alarm is in whole seconds. The INT64_MAX and INT64_MIN alarms must clamp rather than overflow.
TEST(PollHelpers, LoopDeadline) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t now = vell::new_alarm::now_secs();
  struct Case {
    const char* what;
    std::uint64_t base_ms;
    std::optional<std::int64_t> alarm;
    std::chrono::milliseconds expect;  // from now
    std::chrono::milliseconds slack;
  };
  const Case cases[] = {
      {"no alarm", 1000, std::nullopt, 1000ms, 200ms},
      {"alarm after the base", 500, now + 2, 500ms, 200ms},
      {"alarm due now", 5000, now, 0ms, 500ms},
      {"alarm in the past", 5000, now - 100, 0ms, 500ms},
      {"alarm before the base", 60000, now + 3, 3000ms, 1100ms},
      {"alarm at the end of time", 1000, INT64_MAX, 1000ms, 200ms},
      {"alarm at the start of time", 1000, INT64_MIN, 0ms, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = Clock::now();
    auto d = compute_loop_deadline(c.base_ms, c.alarm);
    auto after = Clock::now();
    EXPECT_GE(d, before);  // never before now
    EXPECT_LE(d, after + std::chrono::milliseconds(c.base_ms));  // never after the base
    EXPECT_GE(d, before + c.expect - c.slack);
    EXPECT_LE(d, after + c.expect + c.slack);
  }
  // A base beyond any real span does not overflow the clock.
  EXPECT_GT(compute_loop_deadline(UINT64_MAX, std::nullopt), Clock::now() + std::chrono::hours(24 * 365));
}

// argv_rewrite builds a poll argv in listen mode for the id. --psyche replaces --live when both
// flags are set, and --setup, --once and --timeout are never included.
TEST(PollHelpers, ArgvRewrite) {
  using V = std::vector<std::string>;
  EXPECT_EQ(argv_rewrite("a1", true, false), (V{"poll", "a1", "listen", "--live"}));
  EXPECT_EQ(argv_rewrite("a1-psyche", false, true), (V{"poll", "a1-psyche", "listen", "--psyche"}));
  EXPECT_EQ(argv_rewrite("a1", false, false), (V{"poll", "a1", "listen"}));
  EXPECT_EQ(argv_rewrite("a1", true, true), (V{"poll", "a1", "listen", "--psyche"}));
  for (bool live : {false, true})
    for (bool psyche : {false, true})
      for (const auto& arg : argv_rewrite("a1", live, psyche)) {
        EXPECT_NE(arg, "--setup");
        EXPECT_NE(arg, "--once");
        EXPECT_NE(arg, "--timeout");
      }
}

// --- Writing deliveries -------------------------------------------------

TEST(PollDeliveries, SplittingReceivedTexts) {
  // from_frame drops an optional leading "__REPLY_TO__:<name>" line and exactly one final line
  // feed. split_received reads the same header but keeps the rest unchanged. The header counts
  // only at the very start, and without it the sender is empty. For example, framing
  // "__REPLY_TO__:bob\nhi\n\n" gives sender bob and body "hi\n".
  struct Case {
    const char* what;
    std::string text;
    bool frame;
    Delivery expect;
  };
  const Case cases[] = {
      {"frame with sender", "__REPLY_TO__:bob\nhi\n", true, {"bob", "hi"}},
      {"anonymous frame", "hi\n", true, {"", "hi"}},
      {"frame keeps all but its own line feed", "__REPLY_TO__:bob\nhi\n\n", true, {"bob", "hi\n"}},
      {"frame with empty body", "__REPLY_TO__:bob\n\n", true, {"bob", ""}},
      {"spool text", "__REPLY_TO__:bob\nline 1\nline 2", false, {"bob", "line 1\nline 2"}},
      {"spool text ending in a line feed", "__REPLY_TO__:bob\nhi\n", false, {"bob", "hi\n"}},
      {"header without a line feed", "__REPLY_TO__:bob", false, {"bob", ""}},
      {"header in the middle is body", "x __REPLY_TO__:bob\nhi", false, {"", "x __REPLY_TO__:bob\nhi"}},
      {"trailing blanks stay", "hi  \t", false, {"", "hi  \t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.frame ? from_frame(c.text) : split_received(c.text), c.expect);
  }
}

// delivery_line wraps a body as a msg event from the sender but passes typed envelopes and
// PULSE_TRIGGER bodies through unchanged; a timed pulse is treated as an ordinary message. Every
// result must be one line with no reply header.
TEST(PollDeliveries, LineForEachKindOfBody) {
  const std::string echo = "<EVENT type=\"echo_commune\" from=\"x\" timestamp=\"t\" note=\"n\">brief</EVENT>";
  struct Case {
    const char* what;
    Delivery d;
    std::string line;
  };
  const Case cases[] = {
      {"plain message", {"bob", "hello"}, "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>"},
      {"anonymous", {"", "hello"}, "<EVENT type=\"msg\" from=\"\">hello</EVENT>"},
      {"line feeds become <br>", {"bob", "a\nb"}, "<EVENT type=\"msg\" from=\"bob\">a<br>b</EVENT>"},
      {"typed envelope unchanged", {"digest", echo}, echo},
      {"pulse unchanged", {"", "PULSE_TRIGGER (2026-05-13T07:42:25Z)"}, "PULSE_TRIGGER (2026-05-13T07:42:25Z)"},
      {"timed pulse is a message",
       {"a1", "TIMED PULSE (target=t; fired=f): hi"},
       "<EVENT type=\"msg\" from=\"a1\">TIMED PULSE (target=t; fired=f): hi</EVENT>"},
      // A body passed through must stay one line, so one with a line feed
      // is wrapped and escaped instead.
      {"typed envelope with a line feed",
       {"x", "<EVENT type=\"msg\" from=\"x\">a\nb</EVENT>"},
       "<EVENT type=\"msg\" from=\"x\">&lt;EVENT type=&quot;msg&quot; from=&quot;x&quot;&gt;a<br>b&lt;/EVENT&gt;</EVENT>"},
      {"pulse with a line feed", {"", "PULSE_TRIGGER\nmore"}, "<EVENT type=\"msg\" from=\"\">PULSE_TRIGGER<br>more</EVENT>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(delivery_line(c.d), c.line);
    EXPECT_EQ(delivery_line(c.d).find('\n'), std::string::npos);
    EXPECT_EQ(delivery_line(c.d).find("__REPLY_TO__:"), std::string::npos);
  }
}

// pulse_line puts a UTC timestamp in parentheses after PULSE_TRIGGER, so even pulse_line(0) skips
// the event wrap.
TEST(PollDeliveries, PulseLine) {
  EXPECT_EQ(pulse_line(1778658145), "PULSE_TRIGGER (2026-05-13T07:42:25Z)");
  EXPECT_TRUE(body_skips_event_wrap(pulse_line(0)));
}

// An id is 1 to 64 letters, digits, underscores or hyphens, optionally followed by "-psyche",
// which does not count toward the 64. A near-miss suffix such as "-psychx" is read as part of the
// id and makes it too long. refuse_poll_id returns the refusal text, or nothing when the id is
// accepted.
TEST(PollIds, AgentIdsAndTheirPsychePerches) {
  const std::string max(64, 'a');
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"a1", true},
      {"a1-psyche", true},
      {max, true},
      {max + "-psyche", true},
      {max + "b", false},
      {max + "-psychx", false},
      {"-psyche", true},  // itself a valid agent id
      {"", false},
      {"../x", false},
      {"a/b-psyche", false},
      {"x:y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!refuse_poll_id(c.id).has_value(), c.accepted) << c.id;
  EXPECT_EQ(*refuse_poll_id("../x"), "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}");
}

}  // namespace
