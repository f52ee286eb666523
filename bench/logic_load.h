// What the service benchmarks feed the queue logic: one channel,
// "support", of queue.example.com, with room for ten million and no rate
// limit, and the customers' requests and cancels to it.
#ifndef PZQUEUE_BENCH_LOGIC_LOAD_H_
#define PZQUEUE_BENCH_LOGIC_LOAD_H_

#include <string>

#include "service/logic/queue_logic.h"
#include "wire/stanza.h"

namespace pzbench {

pzservice::LogicSettings LoadSettings();

// <iq type=`type`> from `from` with <pz act=`act` channel="support"/>.
pzwire::Stanza LoadIq(const std::string& from, const char* type,
                      const char* act);

}  // namespace pzbench

#endif  // PZQUEUE_BENCH_LOGIC_LOAD_H_
