// Moving loaded rows into the logic's maps without holding them twice.
#ifndef PZQUEUE_SERVICE_LOGIC_DRAIN_H_
#define PZQUEUE_SERVICE_LOGIC_DRAIN_H_

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace pzservice {

// Calls fn(std::move(row)) for each row of *rows in order, and frees the
// vector's storage as it goes, so that the rows are not held twice while
// they are moved elsewhere. *rows is left empty.
template <typename Row, typename Fn>
void Drain(std::vector<Row>* rows, Fn fn) {
  constexpr size_t kLeastShrink = 4096;
  std::reverse(rows->begin(), rows->end());
  while (!rows->empty()) {
    fn(std::move(rows->back()));
    rows->pop_back();
    if (rows->capacity() > kLeastShrink &&
        rows->size() < rows->capacity() / 2) {
      rows->shrink_to_fit();
    }
  }
  rows->shrink_to_fit();
}

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_DRAIN_H_
