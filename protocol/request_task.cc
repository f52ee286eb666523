// Outbound requests: join or leave a channel's queue, acknowledge a client.
#include "protocol/request_task.h"

#include "protocol/queue_names.h"
#include "wire/namespaces.h"

namespace pzprotocol {

int CPZQueueRequestTask::OnTaskFinish() {
  if (on_finish_ != nullptr) on_finish_(this);
  return 0;
}

namespace {

// Sends one request of `type` with act `act` and, when `key` is given, the
// pair key = value. The task and maps live only for this call.
void SendQueueRequest(const char* type, const char* act, const char* key,
                      const char* value,
                      CPZQueueRequestTask::FinishHook on_finish) {
  CPZQueueRequestTask task(on_finish);
  ParamMap params;
  params["act"] = act;
  if (key != nullptr) params[key] = value;
  ParamMap extra;
  task.ExecuteTaskAsync(type, pzwire::kQueueNs, params, extra);
}

bool HasText(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

void SendRequestQueue(const char* channel,
                      CPZQueueRequestTask::FinishHook on_finish) {
  SendQueueRequest("get", "request", HasText(channel) ? "channel" : nullptr,
                   channel, on_finish);
}

void SendCancelQueue(const char* channel,
                     CPZQueueRequestTask::FinishHook on_finish) {
  SendQueueRequest("set", "cancel", HasText(channel) ? "channel" : nullptr,
                   channel, on_finish);
}

void SendAckClient(const char* client,
                   CPZQueueRequestTask::FinishHook on_finish) {
  // Acknowledging nobody is meaningless; a null client sends nothing.
  if (client == nullptr) return;
  SendQueueRequest("set", "ack", "client", client, on_finish);
}

}  // namespace pzprotocol
