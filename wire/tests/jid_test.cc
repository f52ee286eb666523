// JIDs: the views of their parts, the one comparison rule and parsing.
#include "wire/jid.h"

#include <gtest/gtest.h>

#include <string>

namespace pzwire {
namespace {

TEST(JidTest, BareJid) {
  EXPECT_EQ(BareJid("a@b/c/d"), "a@b");
  EXPECT_EQ(BareJid("a@b"), "a@b");
  EXPECT_EQ(BareJid("b/r"), "b");
}

TEST(JidTest, DomainOf) {
  EXPECT_EQ(DomainOf("a@b.example/c@d"), "b.example");
  EXPECT_EQ(DomainOf("b.example"), "b.example");
  EXPECT_EQ(DomainOf("b.example/r"), "b.example");
}

TEST(JidTest, SameJid) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"alice@example.com", "alice@example.com", true},
      {"Alice@Example.COM", "alice@example.com", true},
      {"alice@example.com/Desk", "ALICE@example.com/Desk", true},
      {"alice@example.com/Desk", "alice@example.com/desk", false},
      {"alice@example.com/desk", "alice@example.com", false},
      {"alice@example.com/", "alice@example.com", false},
      {"alice@example.com", "alice@example.org", false},
      {"example.com", "EXAMPLE.com", true},
      {"", "", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SameJid(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    EXPECT_EQ(SameJid(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

TEST(JidTest, ParseValidatesAndLowersTheBareForm) {
  struct Case {
    const char* text;
    bool ok;
    const char* full;
  };
  const Case kCases[] = {
      {"carol@example.com/pc", true, "carol@example.com/pc"},
      {"Carol@EXAMPLE.com/PC", true, "carol@example.com/PC"},
      {"example.com", true, "example.com"},
      {"example.com/r@x", true, "example.com/r@x"},
      {"", false, ""},
      {"@example.com", false, ""},
      {"carol@", false, ""},
      {"carol@example.com/", false, ""},
      {"car ol@example.com", false, ""},
      {"carol@exa\nmple.com", false, ""},
      {"a@b@c", false, ""},
      {"ca<rol@example.com", false, ""},
      {"carol@example.com/p\x01c", false, ""},
  };
  for (const Case& c : kCases) {
    Jid jid;
    EXPECT_EQ(ParseJid(c.text, &jid), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(jid.Full(), c.full) << c.text;
    }
  }
  Jid jid;
  EXPECT_TRUE(ParseJid(std::string(1023, 'a') + "@example.com", &jid));
  EXPECT_FALSE(ParseJid(std::string(1024, 'a') + "@example.com", &jid));
  EXPECT_TRUE(IsBareJid("alice@example.com"));
  EXPECT_FALSE(IsBareJid("alice@example.com/desk"));
  EXPECT_FALSE(IsBareJid("example.com"));
}

TEST(JidTest, ParsedJidsAreEqualWhenSameJidSaysSo) {
  const char* texts[] = {"alice@example.com",      "ALICE@Example.com",
                         "alice@example.com/Desk", "Alice@example.com/Desk",
                         "alice@example.com/desk", "example.com"};
  for (const char* a : texts) {
    for (const char* b : texts) {
      Jid ja;
      Jid jb;
      ASSERT_TRUE(ParseJid(a, &ja) && ParseJid(b, &jb));
      EXPECT_EQ(ja == jb, SameJid(a, b)) << a << " ~ " << b;
    }
  }
}

}  // namespace
}  // namespace pzwire
