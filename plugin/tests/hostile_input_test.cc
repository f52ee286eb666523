// Hostile stanzas: each gives a defined result, quickly, and leaves the
// waiting list as it was (or as a legitimate push would leave it).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/rejected_xml_cases.h"
#include "testing/test_host.h"

namespace pztest {
namespace {

const char kIqOpen[] = "<iq xmlns='jabber:client' type='set'>";

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string BillionLaughs() {
  std::string text = "<!DOCTYPE iq [<!ENTITY l0 'ha'>";
  for (int i = 1; i <= 10; ++i) {
    text += "<!ENTITY l" + std::to_string(i) + " '" +
            Repeat("&l" + std::to_string(i - 1) + ";", 10) + "'>";
  }
  return text + "]>" + kIqOpen +
         "<pz xmlns='pz:queue' act='hold' msg='&l10;'/></iq>";
}

std::string MillionNested() {
  return kIqOpen + Repeat("<a>", 1'000'000) + Repeat("</a>", 1'000'000) +
         "<pz xmlns='pz:queue' act='hold'/></iq>";
}

// 16 MiB of well-formed filler before a valid status push.
std::string SixteenMebibytes() {
  const std::string filler = "<x a='" + std::string(1000, 'f') + "'/>";
  return kIqOpen + Repeat(filler, (16u << 20) / filler.size()) +
         "<pz xmlns='pz:queue' act='hold' msg='big'/></iq>";
}

std::string HundredThousandAttributes() {
  std::string attributes;
  for (int i = 0; i < 100'000; ++i)
    attributes += " a" + std::to_string(i) + "='v'";
  return std::string(kIqOpen) + "<pz xmlns='pz:queue' act='hold'" + attributes +
         " msg='many'/></iq>";
}

std::string MegabyteValue() {
  return std::string(kIqOpen) + "<pz xmlns='pz:queue' act='hold' msg='" +
         std::string(1'000'000, 'm') + "'/></iq>";
}

std::string TenThousandItems() {
  std::string items;
  for (int i = 0; i < 10'000; ++i) {
    items +=
        "<item act='request' client='c" + std::to_string(i) + "' name='n'/>";
  }
  return std::string(kIqOpen) + "<pz xmlns='pz:queue'>" + items + "</pz></iq>";
}

struct HostileCase {
  const char* label;
  std::function<std::string()> make;  // empty: a null text
  int32_t result;
  int status_events;        // 1250 events raised
  int added_events;         // 1251 events raised
  std::string status_name;  // Name of the 1250 record, when there is one
  int count;                // entries afterwards (one entry exists before)
};

// Names the case instead of dumping its bytes in test listings.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.Startup(), 0);
    ASSERT_EQ(host_.Push(std::string(kIqOpen) +
                         "<pz xmlns='pz:queue'><item act='request' "
                         "client='kept'/></pz></iq>"),
              0);
    host_.ClearTrace();
  }
  TestHost host_;
};

TEST_P(HostileInputTest, GivesADefinedResultAndLosesNothing) {
  const HostileCase& c = GetParam();
  std::optional<int32_t> result;
  if (c.make) {
    result = host_.Push(c.make());
  } else {
    result = host_.Push(nullptr, 25);
  }
  EXPECT_EQ(result, c.result);
  int status = 0, added = 0, other = 0;
  for (const SeenEvent& event : host_.events()) {
    if (event.id == QUEUE_EVENT_STATUS) {
      ++status;
      EXPECT_EQ(event.record.Name.size(), c.status_name.size());
      EXPECT_TRUE(event.record.Name == c.status_name);
    } else if (event.id == QUEUE_EVENT_ITEM_ADDED) {
      ++added;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(status, c.status_events);
  EXPECT_EQ(added, c.added_events);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(host_.queue()->GetQueueCount(), c.count);
  // The service still works afterwards.
  EXPECT_EQ(host_.Push(std::string(kIqOpen) +
                       "<pz xmlns='pz:queue' act='none'/></iq>"),
            0);
}

const HostileCase kCases[] = {
    {"BillionLaughs", BillionLaughs, -1, 0, 0, "", 1},
    // Deeper than any stanza needs: turned away rather than built.
    {"MillionNestedElements", MillionNested, -1, 0, 0, "", 1},
    {"SixteenMebibyteStanza", SixteenMebibytes, 0, 1, 0, "big", 1},
    {"HundredThousandAttributes", HundredThousandAttributes, 0, 1, 0, "many",
     1},
    {"MegabyteAttributeValue", MegabyteValue, 0, 1, 0,
     std::string(1'000'000, 'm'), 1},
    {"TenThousandItems", TenThousandItems, 0, 0, 10'000, "", 10'001},
    {"NullTextWithCode25", nullptr, -1, 0, 0, "", 1},
};

// The refusals that every suite checks, each in an otherwise valid status
// push: turned away, and the entry that was there stays.
std::vector<HostileCase> RejectedCases() {
  std::vector<HostileCase> cases;
  for (const RejectedXmlCase& c : kRejectedXmlCases) {
    const std::string text = RejectedDocument(
        c, kIqOpen, "<pz xmlns='pz:queue' act='hold'/>", "</iq>");
    // Each call returns a copy: the case may make its text again.
    // NOLINTNEXTLINE(performance-no-automatic-move)
    auto make = [text] { return text; };
    cases.push_back(HostileCase{c.name, make, -1, 0, 0, "", 1});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rejected, HostileInputTest,
                         ::testing::ValuesIn(RejectedCases()),
                         [](const auto& p) {
                           return std::string(p.param.label);
                         });

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInputTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) {
                           return std::string(p.param.label);
                         });

}  // namespace
}  // namespace pztest
