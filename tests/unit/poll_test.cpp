#include "vell/poll.hpp"

#include <gtest/gtest.h>

using namespace vell::poll;

namespace {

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
