// Inbound pushes through the built plug-in and WireHub's delivery thread:
// each case gives the stanza, the result, the events with their payloads and
// the number of entries afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/wirehub/wirehub_transport.h"
#include "testing/rejected_xml_cases.h"
#include "testing/test_host.h"

namespace pztest {
namespace {

// "ID client|name|group|time #count": an event with its payload and the
// count read during it.
std::string Ev(uint32_t id, const std::string& client, const std::string& name,
               const std::string& group, const std::string& time, int count) {
  // Ev(id, "c", "1", "", "", 1) gives the id followed by " c|1|| #1". Empty fields keep their
  // separators, so a value that lands in the wrong slot changes the text. Nothing is escaped: keep
  // '|' out of test values, or two different events could read alike.
  return std::to_string(id) + " " + client + "|" + name + "|" + group + "|" +
         time + " #" + std::to_string(count);
}

// Seen events go through the same formatter as the expected ones, so the text format can change in
// one place. The count is the one taken during the event, which shows whether the store had
// already changed when the handler ran.
std::string Describe(const SeenEvent& event) {
  return Ev(event.id, event.record.Client, event.record.Name,
            event.record.Group, event.record.Time, event.count);
}

// An item push with the given items inside <pz xmlns='pz:queue'>.
std::string Items(const std::string& items, const std::string& pz_attrs = "") {
  // pz_attrs follows the closing quote of xmlns directly, so a caller must begin it with a blank,
  // as in " act='hold'". Without the blank the XML is malformed and the push is refused for the
  // wrong reason.
  return "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue'" +
         pz_attrs + ">" + items + "</pz></iq>";
}

std::string Status(const std::string& pz_attrs,
                   const std::string& children = "") {
  // Unlike in Items, the blank before pz_attrs is supplied here. The children are there to show
  // that a status push leaves its items unapplied.
  return "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue' " +
         pz_attrs + ">" + children + "</pz></iq>";
}

// The case tables below copy these strings while they are themselves being initialised. Objects of
// one source file are initialised in order of definition, so the strings must stay above the
// tables.
const std::string kAlice =
    "<item act='request' client='alice' name='Alice' group='sales' "
    "time='09:00'/>";
const std::string kBob =
    "<item act='request' client='bob' name='Bob' group='support' "
    "time='09:05'/>";

// The tables fill this by position, so the order of the fields matters. Mode and code come last
// because few cases need them; a case that sets the code must also give the mode, as "0, 0, 24"
// does for count 0, mode 0, code 24.
struct PushCase {
  const char* label;
  std::vector<std::string> setup;  // pushes applied first, events not checked
  std::string stanza;
  // 0 means the push was taken or its code is not the one for stanzas, and -1 that the text was
  // refused. An empty optional, which Push gives when no listener is there, equals neither, so a
  // lost listener fails every case.
  std::optional<int32_t> result;
  std::vector<std::string> events;
  int count;  // entries afterwards
  // Matters for act='ack' only: 0 reports the client attribute, while the other values tried, 1
  // and 7, report the agent attribute.
  int mode = 0;
  // Text is read as a stanza under this code. The neighbours 24 and 26 return 0 and raise nothing,
  // even for a valid item push.
  uint32_t code = 25;
};

// GoogleTest builds a new fixture for each case, so each has its own host and a newly started
// service, and entries reach the store only through the case's own pushes.
class PushTest : public ::testing::TestWithParam<PushCase> {
 protected:
  // A fatal failure here skips the test body, which would otherwise use a queue that may not
  // exist. TearDown still runs.
  void SetUp() override { ASSERT_EQ(host_.Startup(), 0); }
  // The mode is set through a free function and not on the host, so it outlives the fixture. Left
  // at 7, it would still apply during the setup pushes of the next case and in later tests.
  void TearDown() override { pzhost::pzcommon::SetRNVMode(0); }
  TestHost host_;
};

TEST_P(PushTest, GivesItsResultEventsAndStore) {
  const PushCase& c = GetParam();
  // A setup push that fails ends the case at once, since the events and count expected below
  // assume that its entries are stored.
  for (const std::string& setup : c.setup)
    ASSERT_EQ(host_.Push(setup), 0) << setup;
  // The expected list covers the tested stanza alone. NoItems, for example, stores alice first and
  // then expects no event, so what the setup pushes raised has to be dropped here.
  host_.ClearTrace();
  // Set after the setup pushes, so that these run in mode 0 whatever the case asks for.
  pzhost::pzcommon::SetRNVMode(c.mode);

  EXPECT_EQ(host_.Push(c.stanza.c_str(), c.code), c.result);

  std::vector<std::string> events;
  for (const SeenEvent& event : host_.events()) {
    events.push_back(Describe(event));
    // These three values are the same for status and item events, so they are checked here and
    // kept out of the tables. They are expectations and not assertions, so a mismatch still lets
    // the whole list be compared below.
    EXPECT_EQ(event.extra, nullptr);
    EXPECT_EQ(event.flag, 1);
    EXPECT_EQ(event.core, &host_.core());
  }
  // Comparing whole lists also catches an extra, missing or reordered event.
  EXPECT_EQ(events, c.events);
  // Catches a store change that raised no event, such as a refused push that still removed an
  // entry.
  EXPECT_EQ(host_.queue()->GetQueueCount(), c.count);
}

// An item with act='request' raises kAdd when its client is not yet stored and kUpd when it is.
// Removal raises kDel only if an entry was there. kS reports a status and leaves the store as it
// was.
const int kS = QUEUE_EVENT_STATUS, kAdd = QUEUE_EVENT_ITEM_ADDED,
          kUpd = QUEUE_EVENT_ITEM_UPDATED, kDel = QUEUE_EVENT_ITEM_REMOVED;

// A stanza is taken when the root is iq in jabber:client, its unprefixed type is exactly "set",
// and a direct child is pz in pz:queue. Elements are matched by namespace and not by prefix, so
// q:pz bound to pz:queue counts, while a bare pz that inherits jabber:client does not. Where
// several pz match, the first decides.
const PushCase kRecognitionCases[] = {
    {"Code24IsNotAStanza", {}, Items(kAlice), 0, {}, 0, 0, 24},
    {"Code26IsNotAStanza", {}, Items(kAlice), 0, {}, 0, 0, 26},
    {"EmptyText", {}, "", -1, {}, 0},
    {"MalformedText",
     {},
     "<iq xmlns='jabber:client' type='set'><pz",
     -1,
     {},
     0},
    {"PlainText", {}, "hello", -1, {}, 0},
    {"IqWithoutNamespace",
     {},
     "<iq type='set'><pz xmlns='pz:queue' act='hold'/></iq>",
     -1,
     {},
     0},
    {"MessageNotIq",
     {},
     "<message xmlns='jabber:client' type='set'><pz xmlns='pz:queue' "
     "act='hold'/></message>",
     -1,
     {},
     0},
    {"TypeGet",
     {},
     "<iq xmlns='jabber:client' type='get'><pz xmlns='pz:queue' "
     "act='hold'/></iq>",
     -1,
     {},
     0},
    {"TypeResult",
     {},
     "<iq xmlns='jabber:client' type='result'><pz xmlns='pz:queue' "
     "act='hold'/></iq>",
     -1,
     {},
     0},
    {"TypeMissing",
     {},
     "<iq xmlns='jabber:client'><pz xmlns='pz:queue' act='hold'/></iq>",
     -1,
     {},
     0},
    {"TypeInCapitals",
     {},
     "<iq xmlns='jabber:client' type='SET'><pz xmlns='pz:queue' "
     "act='hold'/></iq>",
     -1,
     {},
     0},
    {"NoPz",
     {},
     "<iq xmlns='jabber:client' type='set'><query "
     "xmlns='jabber:iq:roster'/></iq>",
     -1,
     {},
     0},
    {"PzAsGrandchild",
     {},
     "<iq xmlns='jabber:client' type='set'><x><pz xmlns='pz:queue' "
     "act='hold'/></x></iq>",
     -1,
     {},
     0},
    {"PzInheritsClientNamespace",
     {},
     "<iq xmlns='jabber:client' type='set'><pz act='hold'/></iq>",
     -1,
     {},
     0},
    {"PzInNoNamespace",
     {},
     "<iq xmlns='jabber:client' type='set'><pz xmlns='' act='hold'/></iq>",
     -1,
     {},
     0},
    {"PrefixedPz",
     {},
     "<iq xmlns='jabber:client' type='set'><q:pz xmlns:q='pz:queue' act='hold' "
     "msg='m'/></iq>",
     0,
     {Ev(kS, "hold", "m", "", "", 0)},
     0},
    {"PrefixDeclaredOnIq",
     {},
     "<iq xmlns='jabber:client' xmlns:q='pz:queue' type='set'><q:pz><q:item "
     "act='request' client='c'/></q:pz></iq>",
     0,
     {Ev(kAdd, "c", "", "", "", 1)},
     1},
    {"PrefixedIq",
     {},
     "<c:iq xmlns:c='jabber:client' type='set'><pz xmlns='pz:queue' "
     "act='none'/></c:iq>",
     0,
     {Ev(kS, "none", "", "", "", 0)},
     0},
    {"PrefixedTypeIsNotType",
     {},
     "<iq xmlns='jabber:client' xmlns:x='urn:x' x:type='set'><pz "
     "xmlns='pz:queue' act='hold'/></iq>",
     -1,
     {},
     0},
    {"OnlyFirstPzIsRead",
     {},
     "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue' act='hold' "
     "msg='1'/><pz xmlns='pz:queue' act='none' msg='2'/></iq>",
     0,
     {Ev(kS, "hold", "1", "", "", 0)},
     0},
    {"PzAfterOtherChildren",
     {},
     "<iq xmlns='jabber:client' type='set'>text<a/><pz xmlns='pz:other' "
     "act='none'/><pz xmlns='pz:queue' act='hold'/></iq>",
     0,
     {Ev(kS, "hold", "", "", "", 0)},
     0},
};

// The act decides the kind of push: exactly "none", "hold" or "ack" makes a status, and anything
// else falls through to item handling with result 0. The act travels in the Client slot. For none
// and hold the message is in Name; for ack, Name holds the client or agent and the message moves
// to Group, so msg='hi' from 'cust' reads "ack|cust|hi|".
const PushCase kStatusCases[] = {
    {"NoneWithMessage",
     {},
     Status("act='none' msg='no queue here'"),
     0,
     {Ev(kS, "none", "no queue here", "", "", 0)},
     0},
    {"HoldWithoutMessage",
     {},
     Status("act='hold'"),
     0,
     {Ev(kS, "hold", "", "", "", 0)},
     0},
    {"AckModeZeroTakesClient",
     {},
     Status("act='ack' client='cust' agent='agt' msg='hi'"),
     0,
     {Ev(kS, "ack", "cust", "hi", "", 0)},
     0,
     0},
    {"AckOtherModeTakesAgent",
     {},
     Status("act='ack' client='cust' agent='agt' msg='hi'"),
     0,
     {Ev(kS, "ack", "agt", "hi", "", 0)},
     0,
     7},
    {"AckOtherModeWithoutAgent",
     {},
     Status("act='ack' client='cust'"),
     0,
     {Ev(kS, "ack", "", "", "", 0)},
     0,
     1},
    {"AckWithoutMessage",
     {},
     Status("act='ack' client='cust'"),
     0,
     {Ev(kS, "ack", "cust", "", "", 0)},
     0},
    {"StatusIgnoresItems",
     {Items(kAlice)},
     Status("act='hold'", "<item act='cancel' client='alice'/>" + kBob),
     0,
     {Ev(kS, "hold", "", "", "", 1)},
     1},
    {"NoneInCapitalsIsAnItemPush", {}, Status("act='NONE' msg='m'"), 0, {}, 0},
    {"HoldWithTrailingBlank", {}, Status("act='hold '"), 0, {}, 0},
    {"PrefixedActIsNotAct",
     {},
     Status("xmlns:x='urn:x' x:act='hold'"),
     0,
     {},
     0},
    {"CharacterReferencesResolved",
     {},
     Status("act='none' msg='a&amp;b&#x41;&lt;&quot;&#10;'"),
     0,
     {Ev(kS, "none", "a&bA<\"\n", "", "", 0)},
     0},
    {"UnicodeValuesPassedAsUtf8",
     {},
     Status("act='hold' msg='Gr\xC3\xBC\xC3\x9F"
            "e &#x1F600;'"),
     0,
     {Ev(kS, "hold",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x98\x80",
         "", "", 0)},
     0},
};

// Items are applied one by one, each raising its event after the store has changed: in the first
// case the counts read 1 after the add, 1 after the update and 0 after the removal. The key is the
// client text compared exactly, and a missing client equals an empty one. Items with an unknown
// act are skipped without failing the push.
const PushCase kItemCases[] = {
    {"AddUpdateRemoveInDocumentOrder",
     {},
     Items("<item act='request' client='c' name='1'/><item act='request' "
           "client='c' name='2'/><item act='cancel' client='c' name='x'/>"),
     0,
     {Ev(kAdd, "c", "1", "", "", 1), Ev(kUpd, "c", "2", "", "", 1),
      Ev(kDel, "c", "2", "", "", 0)},
     0},
    {"ItemsAmongOtherChildrenAndText",
     {},
     Items("x<a/>" + kAlice +
           "<item xmlns='urn:other' act='request' client='z'/>text<b>" + kBob +
           "</b>" + kBob),
     0,
     {Ev(kAdd, "alice", "Alice", "sales", "09:00", 1),
      Ev(kAdd, "bob", "Bob", "support", "09:05", 2)},
     2},
    {"NoItems", {Items(kAlice)}, Items(""), 0, {}, 1},
    {"UnknownPzActWithoutItems", {}, Items("", " act='whatever'"), 0, {}, 0},
    {"SkippedItemActs",
     {},
     Items("<item act='ack' client='a'/><item act='ACKED' client='a'/><item "
           "client='a'/><item act='Request' client='a'/>" +
           kAlice),
     0,
     {Ev(kAdd, "alice", "Alice", "sales", "09:00", 1)},
     1},
    {"AckedRemoves",
     {Items(kAlice + kBob)},
     Items("<item act='acked' client='alice'/>"),
     0,
     {Ev(kDel, "alice", "Alice", "sales", "09:00", 1)},
     1},
    {"RemoveReportsStoredValues",
     {Items(kAlice)},
     Items("<item act='cancel' client='alice' name='X' group='Y' time='Z'/>"),
     0,
     {Ev(kDel, "alice", "Alice", "sales", "09:00", 0)},
     0},
    {"AckedForUnknownClient",
     {Items(kAlice)},
     Items("<item act='acked' client='nobody'/>"),
     0,
     {},
     1},
    {"RemoveTwiceRaisesOnce",
     {Items(kAlice)},
     Items("<item act='cancel' client='alice'/><item act='acked' "
           "client='alice'/>"),
     0,
     {Ev(kDel, "alice", "Alice", "sales", "09:00", 0)},
     0},
    {"RequestWithoutClientUsesTheEmptyKey",
     {},
     Items("<item act='request' name='a'/><item act='request' client='' "
           "name='b'/>"),
     0,
     {Ev(kAdd, "", "a", "", "", 1), Ev(kUpd, "", "b", "", "", 1)},
     1},
    {"ClientsDifferingInCaseAreTwoEntries",
     {},
     Items("<item act='request' client='alice'/><item act='request' "
           "client='Alice'/><item act='request' client='alice2'/>"),
     0,
     {Ev(kAdd, "alice", "", "", "", 1), Ev(kAdd, "Alice", "", "", "", 2),
      Ev(kAdd, "alice2", "", "", "", 3)},
     3},
    {"UpdateWithUnchangedValuesStillRaises",
     {Items(kAlice)},
     Items(kAlice),
     0,
     {Ev(kUpd, "alice", "Alice", "sales", "09:00", 1)},
     1},
    {"NestedItemsAreNotRead",
     {},
     Items("<item act='request' client='outer'><item act='request' "
           "client='inner'/></item>"),
     0,
     {Ev(kAdd, "outer", "", "", "", 1)},
     1},
    {"ValuesAreOpaque",
     {},
     Items("<item act='request' client=' a ' name='&lt;b&gt;' time='not a "
           "time'/>"),
     0,
     {Ev(kAdd, " a ", "<b>", "", "not a time", 1)},
     1},
    // Nothing of an earlier push carries over into a later one.
    {"StatusAfterItemsAppliesNoItem",
     {Items(kAlice + kBob)},
     Items(kAlice, " act='hold' msg='m'"),
     0,
     {Ev(kS, "hold", "m", "", "", 2)},
     2},
    {"RejectedAfterItemsAppliesNoItem",
     {Items(kAlice + kBob)},
     "<iq xmlns='jabber:client' type='get'><pz xmlns='pz:queue'>" + kAlice +
         "</pz></iq>",
     -1,
     {},
     2},
    {"ShorterPushAfterALongerOne",
     {Items(kAlice + kBob +
            "<item act='request' client='carol' name='Carol' "
            "group='sales' time='09:10'/>")},
     Items("<item act='cancel' client='bob'/>"),
     0,
     {Ev(kDel, "bob", "Bob", "support", "09:05", 2)},
     2},
};

// Restricted XML: what trusted XMPP servers refuse is refused here too.
const PushCase kRestrictedCases[] = {
    {"XmlDeclarationUtf8",
     {},
     "<?xml version='1.0' encoding='UTF-8'?><iq xmlns='jabber:client' "
     "type='set'><pz xmlns='pz:queue' act='hold'/></iq>",
     0,
     {Ev(kS, "hold", "", "", "", 0)},
     0},
};

// The refusals that every suite checks, each in an otherwise valid status
// push: turned away, with no event.
std::vector<PushCase> RejectedPushCases() {
  // The body wrapped in each document is a plain hold status, which would return 0 and raise one
  // event if it were accepted. Result -1 with an empty event list therefore shows that the
  // document itself was turned away.
  std::vector<PushCase> cases;
  for (const RejectedXmlCase& c : kRejectedXmlCases) {
    // The label keeps only the pointer to the name, so the names in the shared table must outlive
    // the tests.
    cases.push_back(
        PushCase{c.name,
                 {},
                 RejectedDocument(c, "<iq xmlns='jabber:client' type='set'>",
                                  "<pz xmlns='pz:queue' act='hold'/>", "</iq>"),
                 -1,
                 {},
                 0});
  }
  return cases;
}

// The sender rule: only the user's own account and server may push.
std::string From(const std::string& attrs) {
  // Empty attrs leave a blank before '>', which XML allows, so the same template serves the case
  // with neither from nor to.
  return "<iq xmlns='jabber:client' type='set' " + attrs +
         "><pz xmlns='pz:queue' act='hold'/></iq>";
}
// The one event of the hold push that From builds. It must be defined before the table below,
// which copies it during initialisation.
const std::vector<std::string> kAccepted = {Ev(kS, "hold", "", "", "", 0)};

// A push without from is accepted. Otherwise from must be the bare JID in to, its domain, or a
// subdomain of that, compared without regard to case. The suffix has to start at a dot:
// queue.example.com matches example.com, evilexample.com does not, and a parent domain does not
// match its subdomain. A resource in from is refused, even the user's own, and so is an empty
// label, even when both sides agree.
const PushCase kSenderCases[] = {
    {"NoFromNoTo", {}, From(""), 0, kAccepted, 0},
    {"NoFrom", {}, From("to='agent@example.com/desk'"), 0, kAccepted, 0},
    {"FromOwnBareJid",
     {},
     From("to='agent@example.com/desk' from='agent@example.com'"),
     0,
     kAccepted,
     0},
    {"FromOwnBareJidOtherCase",
     {},
     From("to='Agent@Example.COM/desk' from='agent@example.com'"),
     0,
     kAccepted,
     0},
    {"FromOwnServer",
     {},
     From("to='agent@example.com/desk' from='example.com'"),
     0,
     kAccepted,
     0},
    {"FromServiceOfOwnServer",
     {},
     From("to='agent@example.com/desk' from='queue.example.com'"),
     0,
     kAccepted,
     0},
    {"FromServiceOtherCase",
     {},
     From("to='agent@example.com' from='Queue.EXAMPLE.com'"),
     0,
     kAccepted,
     0},
    {"FromStranger",
     {},
     From("to='agent@example.com/desk' from='mallory@evil.example'"),
     -1,
     {},
     0},
    {"FromOwnFullJid",
     {},
     From("to='agent@example.com/desk' from='agent@example.com/other'"),
     -1,
     {},
     0},
    {"FromOtherUserOfOwnServer",
     {},
     From("to='agent@example.com/desk' from='other@example.com'"),
     -1,
     {},
     0},
    {"FromServerWithResource",
     {},
     From("to='agent@example.com' from='example.com/x'"),
     -1,
     {},
     0},
    {"FromLookalikeDomain",
     {},
     From("to='agent@example.com' from='evilexample.com'"),
     -1,
     {},
     0},
    {"FromParentDomain",
     {},
     From("to='agent@queue.example.com' from='example.com'"),
     -1,
     {},
     0},
    {"FromWithoutTo", {}, From("from='example.com'"), -1, {}, 0},
    // A domain with an empty label is no domain.
    {"FromEmptyFirstLabel",
     {},
     From("to='agent@example.com' from='..example.com'"),
     -1,
     {},
     0},
    {"FromEmptyInnerLabel",
     {},
     From("to='agent@example.com' from='a..example.com'"),
     -1,
     {},
     0},
    {"FromLeadingDot",
     {},
     From("to='agent@example.com' from='.example.com'"),
     -1,
     {},
     0},
    {"FromTrailingDot",
     {},
     From("to='agent@example.com' from='queue.example.com.'"),
     -1,
     {},
     0},
    {"OwnBareJidWithEmptyLabel",
     {},
     From("to='agent@example..com/desk' from='agent@example..com'"),
     -1,
     {},
     0},
    {"ToWithEmptyLabel",
     {},
     From("to='agent@example..com' from='example..com'"),
     -1,
     {},
     0},
    {"ForgedItemsChangeNothing",
     {Items(kAlice)},
     "<iq xmlns='jabber:client' type='set' to='agent@example.com' "
     "from='mallory@evil.example'><pz xmlns='pz:queue'><item act='cancel' "
     "client='alice'/></pz></iq>",
     -1,
     {},
     1},
};

// GoogleTest builds test names from these labels, so within one instantiation they must be unique
// and use only letters, digits and underscores.
auto Label = [](const auto& p) { return std::string(p.param.label); };
// All the tables run through the same test body, so the prefixes of these instantiations must
// differ. A case is then selected by a name such as
// Recognition/PushTest.GivesItsResultEventsAndStore/EmptyText.
INSTANTIATE_TEST_SUITE_P(Recognition, PushTest,
                         ::testing::ValuesIn(kRecognitionCases), Label);
INSTANTIATE_TEST_SUITE_P(Status, PushTest, ::testing::ValuesIn(kStatusCases),
                         Label);
INSTANTIATE_TEST_SUITE_P(Items, PushTest, ::testing::ValuesIn(kItemCases),
                         Label);
INSTANTIATE_TEST_SUITE_P(Restricted, PushTest,
                         ::testing::ValuesIn(kRestrictedCases), Label);
// ValuesIn copies the elements, so passing a temporary vector is fine.
INSTANTIATE_TEST_SUITE_P(Rejected, PushTest,
                         ::testing::ValuesIn(RejectedPushCases()), Label);
INSTANTIATE_TEST_SUITE_P(Sender, PushTest, ::testing::ValuesIn(kSenderCases),
                         Label);

// A push delivered from inside an event handler of another push, on the
// same thread, is applied whole in the middle of the other, which then goes
// on with its own items.
TEST(NestedPushTest, PushFromAnEventHandlerKeepsItsOwnItems) {
  TestHost host;
  ASSERT_EQ(host.Startup(), 0);
  const std::string inner =
      Items("<item act='request' client='zed' name='Zed'/>");
  // The hook also runs for the event that the inner push raises. The exchange yields true once and
  // clears the flag before delivering; otherwise each inner push would raise another event and the
  // nesting would never end.
  std::atomic<bool> armed{true};
  // Starts empty, so a hook that never ran is told apart from an inner push that returned 0.
  std::optional<int32_t> inner_result;
  host.SetEventHook([&](const SeenEvent&) {
    if (armed.exchange(false)) {
      // This delivery runs while the outer push is still inside its event. Push handling that kept
      // parsed items in shared storage, or held a non-recursive lock while raising events, would
      // fail or hang here.
      inner_result = pzhost::wirehub::DeliverHere(0, 0, 25, inner.c_str());
    }
  });

  EXPECT_EQ(host.Push(Items(kAlice + kBob)), 0);
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  host.SetEventHook(nullptr);

  EXPECT_EQ(inner_result, 0);
  std::vector<std::string> events;
  for (const SeenEvent& event : host.events())
    events.push_back(Describe(event));
  // The add of alice triggers the inner push, so zed comes second with count 2, and the outer push
  // then resumes with bob at 3. A missing bob would mean that the inner push had overwritten the
  // outer one's items.
  EXPECT_EQ(events, (std::vector<std::string>{
                        Ev(kAdd, "alice", "Alice", "sales", "09:00", 1),
                        Ev(kAdd, "zed", "Zed", "", "", 2),
                        Ev(kAdd, "bob", "Bob", "support", "09:05", 3)}));
  EXPECT_EQ(host.queue()->GetQueueCount(), 3);
  EXPECT_EQ(host.Shutdown(), 0);
}

}  // namespace
}  // namespace pztest
