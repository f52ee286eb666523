// Wakes a libstrophe event loop that sleeps in xmpp_run_once() from any
// thread, without polling. Internal to the connection layer.
//
// libstrophe selects only on the sockets of its own connections, so the
// waker is one more connection in the same context: a raw connection to a
// loopback listener that Open() makes and accepts at once, after checking
// that the accepted peer is that very connection. Wake() writes one space
// to the accepted end; the loop wakes, and libstrophe reads the space as
// whitespace before a stream that never starts. Until Rearm(), further
// Wake() calls write nothing, so the socket never fills.
//
// When Open() fails, or the connection breaks later, healthy() turns false
// and the owner falls back to short sleeps.
//
// Thread safety: Open, Close, Rearm and healthy belong to the loop thread
// (Open may run before the loop thread starts); Wake may be called from any
// thread at any time, before Open and after Close included.
#ifndef PZQUEUE_CONNECTION_LOOP_WAKER_H_
#define PZQUEUE_CONNECTION_LOOP_WAKER_H_

#include <strophe.h>

#include <atomic>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace pzconnection {

class LoopWaker {
 public:
  LoopWaker() = default;
  ~LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // Adds the waking connection to `ctx`. Returns false (and leaves nothing
  // behind) when it cannot.
  bool Open(xmpp_ctx_t* ctx);
  // Releases the connection and the socket. Safe to call more than once.
  void Close();

  // Makes the loop's current or next xmpp_run_once() return soon.
  void Wake();
  // Called by the loop before it looks at its work, so that work queued
  // after this point wakes it again.
  void Rearm();

  bool healthy() const { return healthy_; }

 private:
  static void OnConnectionEvent(xmpp_conn_t* conn, xmpp_conn_event_t event,
                                int error, xmpp_stream_error_t* stream_error,
                                void* userdata);

  // Loop thread.
  xmpp_conn_t* conn_ = nullptr;
  bool healthy_ = false;

  pzplatform::Mutex mutex_;
  int write_fd_ PZ_GUARDED_BY(mutex_) = -1;
  std::atomic<bool> pending_{false};
};

}  // namespace pzconnection

#endif  // PZQUEUE_CONNECTION_LOOP_WAKER_H_
