// The stream parser: libstrophe's own, fed without a socket.
#include "connection/stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/tests/nested_text.h"
#include "wire/stanza.h"
#include "wire/xml_text.h"

namespace pzconnection {
namespace {

// Opens the stream and leaves it open, so what is fed next arrives as its children. Stanzas
// without an xmlns of their own inherit jabber:client from here.
constexpr char kClientHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
    "from='example.com' id='s1'>";

// The callback keeps a pointer to this object, so it must not be copied or moved. The vector comes
// before the parser so that it exists for as long as the callback can run.
struct Collected {
  std::vector<pzwire::Stanza> stanzas;
  StreamParser parser{
      [this](const pzwire::Stanza& s) { stanzas.push_back(s); }};
};

TEST(StreamParserTest, ByteByByteAndInOnePieceGiveTheSameStanzas) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\n";
  // Has what a cut between reads could damage: tags, entities, a two-byte UTF-8 character, line
  // ends and namespace changes, including back to none.
  const std::string stream =
      std::string(kClientHeader) +
      "<message to='a@example.com' id='m1'><body>" + lines +
      "caf\xC3\xA9 &amp; &lt;tea&gt;</body></message>"
      "<iq type='set' id='i1'><pz xmlns='pz:queue' act='items'>"
      "<item client='c@d'/><plain xmlns=''/></pz></iq>"
      "<presence/>";
  Collected whole;
  ASSERT_TRUE(whole.parser.Feed(stream));
  ASSERT_EQ(whole.stanzas.size(), 3u);
  EXPECT_EQ(whole.stanzas[0].xmlns(), pzwire::kClientNs);
  EXPECT_EQ(whole.stanzas[0].FirstChild("body")->ChildText(),
            lines + "caf\xC3\xA9 & <tea>");
  EXPECT_EQ(whole.stanzas[1].FirstChild("pz")->xmlns(), "pz:queue");

  Collected bytes;
  // Every possible cut is made, also inside the two-byte character and inside &amp;. The view
  // points at the loop variable and is valid for this one call.
  for (char c : stream) ASSERT_TRUE(bytes.parser.Feed(std::string_view(&c, 1)));
  EXPECT_EQ(bytes.stanzas, whole.stanzas);
}

TEST(StreamParserTest, DeliversALargeStanzaOnItsLastByte) {
  // One attribute value of 204,800 bytes makes a single start tag span many reads.
  const std::string value(size_t{200} * 1024, 'x');
  const std::string stanza =
      "<iq type='get' id='big' to='queue.example.com'><pz xmlns='pz:queue' "
      "note='" +
      value + "'/></iq>";
  // In one piece but its last byte, then that byte; and in reads of 4 KB.
  for (size_t piece : {stanza.size() - 1, size_t{4096}}) {
    SCOPED_TRACE(piece);
    Collected c;
    ASSERT_TRUE(c.parser.Feed(kClientHeader));
    size_t fed = 0;
    // Stops with exactly one byte left. The stanza has 204,882 bytes, so reads of 4096 make 50
    // full ones and one of 81; the other case takes a single round.
    while (stanza.size() - fed > 1) {
      size_t n = std::min(piece, stanza.size() - 1 - fed);
      ASSERT_TRUE(c.parser.Feed(std::string_view(stanza).substr(fed, n)));
      fed += n;
    }
    // Only the final '>' is outstanding, and nothing may have been delivered yet.
    EXPECT_TRUE(c.stanzas.empty());
    ASSERT_TRUE(c.parser.Feed(std::string_view(stanza).substr(fed)));
    ASSERT_EQ(c.stanzas.size(), 1u);
    EXPECT_EQ(c.stanzas[0].FirstChild("pz")->Attr("note"), value);
  }
}

TEST(StreamParserTest, ManyAttributesChildrenAndTextPiecesArriveWhole) {
  constexpr int kMany = 5000;
  std::string stanza = "<iq type='set' id='many'><pz xmlns='pz:queue'";
  for (int i = 0; i < kMany; ++i) {
    stanza += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  }
  stanza += ">";
  std::string text;
  for (int i = 0; i < kMany; ++i) {
    stanza += "<item n='" + std::to_string(i) + "'/>";
    // An entity after every letter breaks the text up, so the parser has to join many pieces into
    // 10,000 characters.
    text += "t&amp;";
  }
  stanza += "<note>" + text + "</note></pz></iq>";
  Collected c;
  ASSERT_TRUE(c.parser.Feed(kClientHeader));
  ASSERT_TRUE(c.parser.Feed(stanza));
  ASSERT_EQ(c.stanzas.size(), 1u);
  const pzwire::Stanza* pz = c.stanzas[0].FirstChild("pz");
  ASSERT_NE(pz, nullptr);
  // Every attribute once, with its value, and "xmlns".
  EXPECT_EQ(pz->attributes().size(), size_t{kMany} + 1);
  for (int i = 0; i < kMany; ++i) {
    EXPECT_EQ(pz->Attr("a" + std::to_string(i)), std::to_string(i));
  }
  // The children in their order, the text joined.
  ASSERT_EQ(pz->children().size(), size_t{kMany} + 1);
  for (int i = 0; i < kMany; ++i) {
    // Each item's number equals its index, so a lost, doubled or swapped child shows up here.
    EXPECT_EQ(pz->children()[i].Attr("n"), std::to_string(i));
  }
  std::string joined;
  for (int i = 0; i < kMany; ++i) joined += "t&";
  EXPECT_EQ(pz->children().back().ChildText(), joined);
}

TEST(StreamParserTest, AnswersOrDropsStanzasNestedTooDeep) {
  // A stanza to feed and what must come of it. With both flags false it is dropped without an
  // answer.
  struct Case {
    const char* open;
    const char* name;
    size_t depth;
    bool delivered_as_is;
    bool answered;
  };
  // The depth counts the stanza itself as 1. At the limit it is delivered; one deeper, only an iq
  // of type get or set that has an id is answered, and the other kinds are dropped.
  const Case cases[] = {
      {"<iq type='get' id='d1' from='u@example.com/r' to='q.example.com'>",
       "iq", pzwire::kMaxStanzaDepth, true, false},
      {"<iq type='get' id='d1' from='u@example.com/r' to='q.example.com'>",
       "iq", pzwire::kMaxStanzaDepth + 1, false, true},
      {"<iq type='set' id='d1' from='u@example.com/r' to='q.example.com'>",
       "iq", pzwire::kMaxStanzaDepth + 5, false, true},
      {"<iq type='get' from='u@example.com/r'>", "iq",
       pzwire::kMaxStanzaDepth + 1, false, false},
      {"<iq type='result' id='d1' from='u@example.com/r'>", "iq",
       pzwire::kMaxStanzaDepth + 1, false, false},
      {"<iq type='error' id='d1' from='u@example.com/r'>", "iq",
       pzwire::kMaxStanzaDepth + 1, false, false},
      {"<message id='d1' from='u@example.com/r'>", "message",
       pzwire::kMaxStanzaDepth + 1, false, false},
      {"<presence id='d1' from='u@example.com/r'>", "presence",
       pzwire::kMaxStanzaDepth + 1, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.open) + " depth " +
                 std::to_string(test.depth));
    Collected c;
    ASSERT_TRUE(c.parser.Feed(kClientHeader));
    ASSERT_TRUE(c.parser.Feed(Nested(test.open, test.name, test.depth)));
    // The stream goes on after it.
    ASSERT_TRUE(c.parser.Feed("<presence id='after'/>"));
    // The closing presence shows that the parser found its way back to stanza level. Once it is
    // removed, what remains came from the nested stanza alone.
    ASSERT_FALSE(c.stanzas.empty());
    EXPECT_EQ(c.stanzas.back().id(), "after");
    c.stanzas.pop_back();
    if (!test.delivered_as_is && !test.answered) {
      EXPECT_TRUE(c.stanzas.empty());
      continue;
    }
    ASSERT_EQ(c.stanzas.size(), 1u);
    const pzwire::Stanza& got = c.stanzas[0];
    if (test.delivered_as_is) {
      EXPECT_EQ(got.type(), "get");
      EXPECT_NE(got.FirstChild("a"), nullptr);
      continue;
    }
    // The answer comes through the same callback as parsed stanzas. It keeps the request's id and
    // swaps its addresses, so it reads as a reply to the sender.
    EXPECT_EQ(got.name(), "iq");
    EXPECT_EQ(got.type(), "error");
    EXPECT_EQ(got.id(), "d1");
    EXPECT_EQ(got.to(), "u@example.com/r");
    EXPECT_EQ(got.from(), "q.example.com");
    const pzwire::Stanza* error = got.FirstChild("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->type(), "modify");
    EXPECT_NE(error->FirstChild("policy-violation", pzwire::kStanzasNs),
              nullptr);
  }
}

TEST(StreamParserTest, StopsAtTheFirstFaultInTheStream) {
  Collected c;
  ASSERT_TRUE(c.parser.Feed(kClientHeader));
  ASSERT_TRUE(c.parser.Feed("<message id='m1'/>"));
  // The end tag does not match, which makes the stream malformed. The parser stays failed, so the
  // well-formed m3 is refused too, while m1, delivered earlier, remains.
  EXPECT_FALSE(c.parser.Feed("<message id='m2'></iq>"));
  EXPECT_FALSE(c.parser.Feed("<message id='m3'/>"));
  ASSERT_EQ(c.stanzas.size(), 1u);
  EXPECT_EQ(c.stanzas[0].id(), "m1");
}

}  // namespace
}  // namespace pzconnection
