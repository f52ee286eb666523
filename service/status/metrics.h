// /metrics: a StatusView in Prometheus's text exposition format (0.0.4).
//
//   pzqueue_component_connected                      gauge, 0 or 1
//   pzqueue_waiting{channel}                         gauge
//   pzqueue_longest_wait_seconds{channel}            gauge
//   pzqueue_agent_resources_online{channel}          gauge
//   pzqueue_joins_total{channel}                     counter
//   pzqueue_leaves_total{channel,reason}             counter
//   pzqueue_acks_total{channel}                      counter
//   pzqueue_refusals_total{request,condition}        counter
//   pzqueue_push_errors_total{condition}             counter
//   pzqueue_ack_wait_seconds{channel}                histogram
//   pzqueue_commit_seconds                           histogram
//   pzqueue_commit_failures_total                    counter
//
// No label holds a JID: every label value is a configured channel name or
// a fixed word, so the text grows with the channels, never with the
// customers.
#ifndef PZQUEUE_SERVICE_STATUS_METRICS_H_
#define PZQUEUE_SERVICE_STATUS_METRICS_H_

#include <string>
#include <string_view>

#include "service/status/status_board.h"

namespace pzservice {

inline constexpr char kMetricsContentType[] =
    "text/plain; version=0.0.4; charset=utf-8";

// The text for `view` (a View without history is enough).
std::string RenderMetrics(const StatusView& view);

// `value` as a label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_STATUS_METRICS_H_
