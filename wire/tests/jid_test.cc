// JIDs: the views of their parts, the one comparison rule and parsing.
#include "wire/jid.h"

#include <gtest/gtest.h>

#include <string>

namespace pzwire {
namespace {

TEST(JidTest, BareJid) {
  // Only the first '/' cuts; later ones belong to the resource.
  EXPECT_EQ(BareJid("a@b/c/d"), "a@b");
  EXPECT_EQ(BareJid("a@b"), "a@b");
  EXPECT_EQ(BareJid("b/r"), "b");
}

TEST(JidTest, DomainOf) {
  // The '@' after the slash is part of the resource and must not start a domain.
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
  // Case is ignored up to the first '/' and counts after it, so "Desk" and "desk" differ. A bare
  // trailing '/' also differs from no resource at all.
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
    // Each pair is checked both ways round, since the comparison must be symmetric.
    EXPECT_EQ(SameJid(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    EXPECT_EQ(SameJid(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

// With an addressee, the sender must be that same JID, resource included. With an empty one, the
// table accepts an empty sender, our bare JID, our own full JID and our domain, but not another
// resource of the account, another user or a subdomain.
TEST(JidTest, AReplyComesFromTheAddresseeOrForOurAccountFromOurServer) {
  struct Case {
    const char* from;
    const char* request_to;
    bool ok;
  };
  // Carries a resource so that the rows can tell our own "/desk" from "/phone".
  const char* own = "alice@example.com/desk";
  const Case kCases[] = {
      {"queue.example.com", "queue.example.com", true},
      {"Queue.Example.com", "queue.example.com", true},
      {"", "queue.example.com", false},
      {"example.com", "queue.example.com", false},
      {"bob@example.com/pc", "bob@example.com/pc", true},
      {"bob@example.com/PC", "bob@example.com/pc", false},
      {"", "", true},
      {"alice@example.com", "", true},
      {"ALICE@example.com/desk", "", true},
      {"example.com", "", true},
      {"alice@example.com/phone", "", false},
      {"queue.example.com", "", false},
      {"mallory@example.com", "", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsReplySender(c.from, c.request_to, own), c.ok)
        << c.from << " answering a request to " << c.request_to;
  }
}

TEST(JidTest, ParseValidatesAndLowersTheBareForm) {
  struct Case {
    const char* text;
    bool ok;
    const char* full;
    const char* bare;
  };
  // The expected forms of the failing rows are placeholders that nothing reads. "example.com/r@x"
  // passes because '@' is barred only before the slash, while the control character \x01 is
  // refused even in a resource.
  const Case kCases[] = {
      {"carol@example.com/pc", true, "carol@example.com/pc",
       "carol@example.com"},
      {"Carol@EXAMPLE.com/PC", true, "carol@example.com/PC",
       "carol@example.com"},
      {"example.com", true, "example.com", "example.com"},
      {"example.com/r@x", true, "example.com/r@x", "example.com"},
      {"", false, "", ""},
      {"@example.com", false, "", ""},
      {"carol@", false, "", ""},
      {"carol@example.com/", false, "", ""},
      {"car ol@example.com", false, "", ""},
      {"carol@exa\nmple.com", false, "", ""},
      {"a@b@c", false, "", ""},
      {"ca<rol@example.com", false, "", ""},
      {"carol@example.com/p\x01c", false, "", ""},
  };
  for (const Case& c : kCases) {
    Jid jid;
    EXPECT_EQ(ParseJid(c.text, &jid), c.ok) << c.text;
    // A failed parse leaves the Jid unspecified, so its forms are checked only on success.
    if (c.ok) {
      EXPECT_EQ(jid.Full(), c.full) << c.text;
      EXPECT_EQ(jid.Bare(), c.bare) << c.text;
    }
  }
  Jid jid;
  // The limit holds for each part, not for the whole: this text has 1023 + 12 = 1035 bytes and
  // still parses, while one more byte in the local part fails.
  EXPECT_TRUE(ParseJid(std::string(1023, 'a') + "@example.com", &jid));
  EXPECT_FALSE(ParseJid(std::string(1024, 'a') + "@example.com", &jid));
  EXPECT_TRUE(IsBareJid("alice@example.com"));
  EXPECT_FALSE(IsBareJid("alice@example.com/desk"));
  // A domain alone parses as a JID but has no local part, so it does not count as bare here.
  EXPECT_FALSE(IsBareJid("example.com"));
}

TEST(JidTest, ParsedJidsAreEqualWhenSameJidSaysSo) {
  const char* texts[] = {"alice@example.com",      "ALICE@Example.com",
                         "alice@example.com/Desk", "Alice@example.com/Desk",
                         "alice@example.com/desk", "example.com"};
  // Compares all 36 ordered pairs, each text with itself included, so that lowering in ParseJid
  // and case folding in SameJid cannot drift apart.
  for (const char* a : texts) {
    for (const char* b : texts) {
      Jid ja;
      Jid jb;
      // Stops the test on a failed parse, because comparing unspecified Jids would mean nothing.
      ASSERT_TRUE(ParseJid(a, &ja) && ParseJid(b, &jb));
      EXPECT_EQ(ja == jb, SameJid(a, b)) << a << " ~ " << b;
    }
  }
}

}  // namespace
}  // namespace pzwire
