// The stanzas that the benchmarks push, built once per size.
//
// Every item push comes as a pair that leaves the waiting list as it found
// it: `add` requests `items` clients that are not in the list, so each item
// appends an entry, and `remove` cancels the same clients in the reverse
// order, so each item removes what is then the last entry. Both texts carry
// the same attributes per item and differ in size by a few bytes per item.
#ifndef PZQUEUE_BENCH_PUSH_TEXTS_H_
#define PZQUEUE_BENCH_PUSH_TEXTS_H_

#include <string>

namespace pzbench {

struct PushPair {
  std::string add;
  std::string remove;
};

// A "hold" status push with a message.
std::string StatusPush();

// The add/remove pair for `items` fresh clients.
PushPair ItemPushes(int items);

// One push that requests `entries` clients, none of them used by
// ItemPushes: fills the waiting list to that size.
std::string PrefillPush(int entries);

// The key of prefill entry `index`, as PrefillPush writes it.
std::string PrefillClient(int index);

}  // namespace pzbench

#endif  // PZQUEUE_BENCH_PUSH_TEXTS_H_
