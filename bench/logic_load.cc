/*
 * Builds the settings and the stanzas for benchmarks of the queue logic; the stanzas name the same
 * channel that the settings define.
 */
#include "bench/logic_load.h"

#include "testing/service_test_support.h"

namespace pzbench {

pzservice::LogicSettings LoadSettings() {
  pzservice::LogicSettings settings;
  settings.component_jid = "queue.example.com";
  settings.channels["support"].agents = {"alice@example.com",
                                         "bob@example.com"};
  settings.channels["support"].max_waiting = size_t{10} * 1000 * 1000;
  // Rate and burst are both raised, since a small burst could still hold back requests.
  settings.rate_per_second = 1e12;
  settings.rate_burst = 1e12;
  return settings;
}

pzwire::Stanza LoadIq(const std::string& from, const char* type,
                      const char* act) {
  return pztest::QueueIq(from, type, {{"act", act}, {"channel", "support"}},
                         "b1");
}

}  // namespace pzbench
