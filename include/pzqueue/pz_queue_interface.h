// IPZQueue: the interface that the plug-in registers with the host under
// "pzqueue_interface". A host's other parts find it with the core's
// GetInterface and call it from any thread.
#ifndef PZQUEUE_PZQUEUE_PZ_QUEUE_INTERFACE_H_
#define PZQUEUE_PZQUEUE_PZ_QUEUE_INTERFACE_H_

class IPZQueue {
 public:
  // Asks to join the waiting queue of `channel` (null or empty: no channel
  // is named). Returns 0 without waiting for the server.
  virtual int RequestQueue(const char* channel) = 0;
  // Withdraws from the waiting queue of `channel`. Returns 0.
  virtual int CancelQueue(const char* channel) = 0;
  // Acknowledges the waiting client `client`. Returns 0.
  virtual int AckClient(const char* client) = 0;
  // The number of waiting entries. Takes no lock and never blocks, so it
  // may be called from inside a host event handler.
  virtual int GetQueueCount() = 0;

 protected:
  ~IPZQueue() = default;
};

#endif  // PZQUEUE_PZQUEUE_PZ_QUEUE_INTERFACE_H_
