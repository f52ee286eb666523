/*
 * Builds push stanzas as plain text by concatenation, without an XML library. Each stanza is
 * kIqOpen, one pz element and kIqClose; AppendItem writes the items, whose keys depend only on the
 * index, so equal arguments give equal texts.
 */
#include "bench/push_texts.h"

namespace pzbench {
namespace {

// An iq as the user's server pushes it: addressed to the user's resource,
// with no sender, so that it comes from the user's own account.
const char kIqOpen[] =
    "<iq xmlns='jabber:client' type='set' id='push-7731' "
    "to='agent.smith@example.net/desk'>";
const char kIqClose[] = "</iq>";

// The minute stays within 10 to 59, so it has two digits: index 49 gives 59, index 50 gives 10
// again. Nothing is escaped, so `act` and `client` must not contain XML special characters.
void AppendItem(std::string* text, const char* act, const std::string& client,
                int index) {
  std::string number = std::to_string(index);
  *text += "<item act='";
  *text += act;
  *text += "' client='";
  *text += client;
  *text += "' name='Visitor ";
  *text += number;
  *text += "' group='billing-support' time='2026-12-22T17:";
  *text += std::to_string(10 + index % 50);
  *text += ":05Z'/>";
}

std::string FreshClient(int index) {
  return "visitor" + std::to_string(index) + "@example.net/web";
}

}  // namespace

std::string StatusPush() {
  return std::string(kIqOpen) +
         "<pz xmlns='pz:queue' act='hold' msg='All agents are busy; please "
         "stay in the queue.'/>" +
         kIqClose;
}

PushPair ItemPushes(int items) {
  PushPair pair;
  pair.add = std::string(kIqOpen) + "<pz xmlns='pz:queue' act='update'>";
  pair.remove = pair.add;
  for (int i = 0; i < items; ++i) {
    AppendItem(&pair.add, "request", FreshClient(i), i);
  }
  // For three items this cancels 2, 1, 0, undoing the requests from the end.
  for (int i = items - 1; i >= 0; --i) {
    AppendItem(&pair.remove, "cancel", FreshClient(i), i);
  }
  pair.add += "</pz>";
  pair.add += kIqClose;
  pair.remove += "</pz>";
  pair.remove += kIqClose;
  return pair;
}

// The prefix differs from FreshClient's, so the two sets of keys cannot overlap.
std::string PrefillClient(int index) {
  return "waiting" + std::to_string(index) + "@example.net/web";
}

std::string PrefillPush(int entries) {
  std::string text =
      std::string(kIqOpen) + "<pz xmlns='pz:queue' act='update'>";
  for (int i = 0; i < entries; ++i) {
    AppendItem(&text, "request", PrefillClient(i), i);
  }
  text += "</pz>";
  text += kIqClose;
  return text;
}

}  // namespace pzbench
