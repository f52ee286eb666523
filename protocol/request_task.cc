// Outbound requests: join or leave a channel's queue, acknowledge a client.
#include "protocol/request_task.h"

#include "protocol/queue_names.h"
#include "queue/pz_queue.h"

namespace {

// Sends one request of `type` with act `act` and, when `key` is given, the
// pair key = value. The task and maps live only for this call.
void SendQueueRequest(const char* type, const char* act, const char* key,
                      const char* value) {
  CPZQueueRequestTask task;
  ParamMap params;
  params["act"] = act;
  if (key != nullptr) params[key] = value;
  ParamMap extra;
  task.ExecuteTaskAsync(type, pzqueue_names::kQueueNamespace, params, extra);
}

bool HasText(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

int CPZQueueRequestTask::OnTaskFinish() {
  CPZQueue::RemovePendingTask(this);
  return 0;
}

int CPZQueue::RequestQueue(const char* channel) {
  SendQueueRequest("get", "request", HasText(channel) ? "channel" : nullptr,
                   channel);
  return 0;
}

int CPZQueue::CancelQueue(const char* channel) {
  SendQueueRequest("set", "cancel", HasText(channel) ? "channel" : nullptr,
                   channel);
  return 0;
}

int CPZQueue::AckClient(const char* client) {
  // Acknowledging nobody is meaningless; a null client sends nothing.
  if (client == nullptr) return 0;
  SendQueueRequest("set", "ack", "client", client);
  return 0;
}
