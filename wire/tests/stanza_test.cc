// The Stanza value: building, reading, its text and parsing it back.
#include "wire/stanza.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/xml_text.h"

namespace pzwire {
namespace {

// The stanza shared by several tests. Its attribute order matters, since the serialization test
// compares the exact text.
Stanza SampleIq() {
  Stanza iq("iq");
  iq.SetAttribute("xmlns", kClientNs)
      .SetAttribute("type", "set")
      .SetAttribute("id", "a1")
      .SetAttribute("from", "queue.example.com")
      .SetAttribute("to", "alice@example.com/desk");
  // Refers into the children of `iq`, so no other child may be added to `iq` while `pz` is in use.
  Stanza& pz = iq.AddChild(Stanza("pz"));
  pz.SetAttribute("xmlns", "pz:queue").SetAttribute("act", "hold");
  pz.AddText("position 1 of 2");
  return iq;
}

TEST(StanzaTest, AttributesKeepTheirOrderAndSetReplacesInPlace) {
  Stanza s("x");
  // The second "b" overwrites the value in the first slot instead of moving to the end, so the
  // order stays b, a.
  s.SetAttribute("b", "1").SetAttribute("a", "2").SetAttribute("b", "3");
  ASSERT_EQ(s.attributes().size(), 2u);
  EXPECT_EQ(s.attributes()[0], Stanza::Attribute("b", "3"));
  EXPECT_EQ(s.attributes()[1], Stanza::Attribute("a", "2"));
  EXPECT_EQ(s.Attr("missing"), "");
  EXPECT_EQ(s.FindAttribute("missing"), nullptr);
  EXPECT_TRUE(s.RemoveAttribute("b"));
  EXPECT_FALSE(s.RemoveAttribute("b"));
  EXPECT_EQ(ToText(s), "<x a=\"2\"/>");
}

TEST(StanzaTest, ChildrenByNameAndNamespace) {
  Stanza iq = SampleIq();
  // Without a namespace argument the name alone decides; with one, xmlns must match as well.
  EXPECT_NE(iq.FirstChild("pz"), nullptr);
  EXPECT_NE(iq.FirstChild("pz", "pz:queue"), nullptr);
  EXPECT_EQ(iq.FirstChild("pz", "other"), nullptr);
  EXPECT_EQ(iq.FirstElement()->name(), "pz");
  EXPECT_EQ(iq.FirstChild("pz")->ChildText(), "position 1 of 2");
  EXPECT_EQ(iq.id(), "a1");
  EXPECT_EQ(iq.xmlns(), kClientNs);
}

TEST(StanzaTest, TextKeepsTheTopLevelNamespaceAndOrder) {
  EXPECT_EQ(ToText(SampleIq()),
            "<iq xmlns=\"jabber:client\" type=\"set\" id=\"a1\" "
            "from=\"queue.example.com\" to=\"alice@example.com/desk\">"
            "<pz xmlns=\"pz:queue\" act=\"hold\">position 1 of 2</pz></iq>");
}

// One input and its two expected escapings, kept apart because attributes need more escaping than
// text.
struct EscapeCase {
  std::string value;
  std::string as_attribute;  // the text between the quotes
  std::string as_text;
};

TEST(StanzaTest, EscapingReadsBackTheSameCharacters) {
  // Quotes, tabs and line feeds are escaped only in attributes, where a quote would end the value
  // and a parser would turn the other two into spaces. A carriage return is escaped in both, since
  // parsers normalize line ends. Invalid input gives one U+FFFD per byte, so the three-byte
  // surrogate becomes three. The NUL case passes its length of 5, because a plain literal would
  // end at the NUL.
  const EscapeCase cases[] = {
      {"plain", "plain", "plain"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"say \"hi\"", "say &quot;hi&quot;", "say \"hi\""},
      {"tab\tline\ncr\r", "tab&#9;line&#10;cr&#13;", "tab\tline\ncr&#13;"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // Characters XML cannot carry, and bytes that are not UTF-8, become
      // U+FFFD instead of breaking the stream.
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx", "nul\xEF\xBF\xBDx"},
      {"bell\x07", "bell\xEF\xBF\xBD", "bell\xEF\xBF\xBD"},
      {"bad\xFF", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
      {"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD",
       "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD",
       "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const EscapeCase& c : cases) {
    Stanza s("x");
    s.SetAttribute("v", c.value);
    s.AddText(c.value);
    std::string text = ToText(s);
    EXPECT_EQ(text, "<x v=\"" + c.as_attribute + "\">" + c.as_text + "</x>")
        << c.value;
    std::optional<Stanza> back = ParseStanza(text);
    ASSERT_TRUE(back.has_value()) << text;
    // What survives is exactly what was written.
    EXPECT_EQ(ToText(*back), text);
    // A replaced character cannot be turned back, so the original value is compared only where the
    // expected text holds no U+FFFD.
    if (c.as_attribute.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(back->Attr("v"), c.value);
      EXPECT_EQ(back->ChildText(), c.value);
    }
  }
}

TEST(StanzaTest, ParseRoundTrip) {
  Stanza iq = SampleIq();
  std::optional<Stanza> back = ParseStanza(ToText(iq));
  ASSERT_TRUE(back.has_value());
  // Compares whole values, so names, attribute order, children and text must all survive the trip.
  EXPECT_EQ(*back, iq);
  // Text split by Expat at line breaks and references is one node.
  back = ParseStanza("<m>one\ntwo &amp; three</m>");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->children().size(), 1u);
  EXPECT_EQ(back->ChildText(), "one\ntwo & three");
}

TEST(StanzaTest, ParseRefusesWhatIsNotOneSafeElement) {
  // Covers input with no element, an unclosed or mismatched tag, a second root, a document type
  // declaration, a processing instruction and an undefined entity.
  const char* refused[] = {
      "",
      "text",
      "<a>",
      "<a></b>",
      "<a/><b/>",
      "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
      "<a><?pi data?></a>",
      "<a>&undefined;</a>",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(ParseStanza(text).has_value()) << text;
  }
  std::string deep;
  // Both loops run kMaxStanzaDepth + 1 times, so the tags balance and only the depth, one over the
  // limit, can cause the refusal.
  for (size_t i = 0; i <= kMaxStanzaDepth; ++i) deep += "<a>";
  for (size_t i = 0; i <= kMaxStanzaDepth; ++i) deep += "</a>";
  EXPECT_FALSE(ParseStanza(deep).has_value());
  // Shows that a comment is no reason to refuse, unlike the processing instruction above.
  EXPECT_TRUE(ParseStanza("<a><!-- dropped --></a>").has_value());
}

TEST(StanzaTest, RepliesAddressTheSender) {
  Stanza request("iq");
  request.SetAttribute("type", "get")
      .SetAttribute("id", "q7")
      .SetAttribute("from", "carol@example.com/pc")
      .SetAttribute("to", "queue.example.com");
  // The request's from and to trade places and the id is copied. The text also pins the order
  // type, to, from, id.
  EXPECT_EQ(ToText(IqResultFor(request)),
            "<iq type=\"result\" to=\"carol@example.com/pc\" "
            "from=\"queue.example.com\" id=\"q7\"/>");
  EXPECT_EQ(ToText(ErrorReplyFor(request, "cancel", "service-unavailable")),
            "<iq type=\"error\" to=\"carol@example.com/pc\" "
            "from=\"queue.example.com\" id=\"q7\"><error type=\"cancel\">"
            "<service-unavailable "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>");
}

TEST(StanzaTest, AnElementInANamespaceCarriesItFirst) {
  Stanza pz("pz", kQueueNs);
  pz.SetAttribute("act", "hold");
  EXPECT_EQ(ToText(pz), "<pz xmlns=\"pz:queue\" act=\"hold\"/>");
  EXPECT_EQ(pz.xmlns(), kQueueNs);
  // An empty namespace must leave no xmlns="" behind.
  EXPECT_TRUE(Stanza("x", "").attributes().empty());
}

// Despite its name, the bound is held to the exact length here, so a change to the escaping in
// ToText must be matched in SerializedSizeBound.
TEST(StanzaTest, SerializedSizeBoundIsTheSizeOfTheText) {
  Stanza mixed("m");
  // Mixes characters that grow by different amounts: '&' becomes the five bytes of "&amp;", while
  // the invalid byte \xFF becomes the three bytes of U+FFFD.
  mixed.SetAttribute("v", "tab\t line\n quote\" amp& \r \xC3\xA9 \xFF \x01");
  // Ends in the first byte of a two-byte UTF-8 sequence, so the cut falls at the very end of the
  // text.
  mixed.AddText("<text> & \"quotes\"\n\r\xC3");
  mixed.AddChild(Stanza("empty"));
  mixed.AddChild(SampleIq());
  Stanza deep("a");
  // Walks down to the newest element. The pointer stays valid because a parent is not changed
  // again once `inner` has moved to its child.
  Stanza* inner = &deep;
  // Nests deeper than ParseStanza accepts, so writing and measuring are tested beyond the parser's
  // limit.
  for (size_t i = 0; i <= kMaxStanzaDepth; ++i) {
    inner = &inner->AddChild(Stanza("a"));
    inner->AddText("x");
  }
  const Stanza cases[] = {SampleIq(), Stanza("x"), Stanza::Text("a&b"), mixed,
                          deep};
  for (const Stanza& stanza : cases) {
    EXPECT_EQ(SerializedSizeBound(stanza), ToText(stanza).size())
        << ToText(stanza);
  }
}

TEST(StanzaTest, SendableNames) {
  EXPECT_TRUE(IsSendable(SampleIq()));
  // Each name is tried both as an element's and as an attribute's. Digits and '-' are refused at
  // the start, and blanks, '<', quotes and '/' inside.
  const char* bad_names[] = {"", "1a", "-a", "a b", "a<b", "a\"", "a/b"};
  for (const char* name : bad_names) {
    EXPECT_FALSE(IsSendable(Stanza(name))) << name;
    Stanza with_attribute("x");
    with_attribute.SetAttribute(name, "v");
    EXPECT_FALSE(IsSendable(with_attribute)) << name;
  }
  // A colon is allowed, so prefixed names can be sent.
  EXPECT_TRUE(IsSendable(Stanza("stream:features")));
}

}  // namespace
}  // namespace pzwire
