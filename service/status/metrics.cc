/*
 * Turns one copied StatusView into a complete metrics text, without touching the live board.
 * RenderMetrics walks the view in a fixed order, and for each metric a local Writer appends the
 * header lines and then the samples to one growing string, which is handed over at the end. Gauges
 * by channel come from the last Update's channel list, while counters and the ack histogram come
 * from the counter maps, so the two groups can name different channels.
 */
#include "service/status/metrics.h"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace pzservice {
namespace {

// The shortest text that reads back as `value` (Go's ParseFloat form).
std::string Number(double value) {
  // Infinity and NaN are handled first because to_chars would spell them "inf" and "nan".
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // The shortest form of a double needs at most 24 characters, so 32 always suffice and the
  // result's error code needs no check. The form may be scientific: 0.00005 is written as 5e-05.
  std::array<char, 32> buffer{};
  auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

using Labels = std::initializer_list<std::pair<const char*, std::string_view>>;

// Builds the text by appending only, so the order of calls is the order of lines. Call Family once
// for a metric and then write all its samples before the next Family, since the format wants a
// metric's lines in one group. Only label values are escaped; names and help texts are written as
// given and must hold no backslash or line feed.
class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  void Sample(const char* name, const char* suffix, Labels labels,
              const std::string& value) {
    text_.append(name).append(suffix);
    if (labels.size() != 0) {
      text_.push_back('{');
      bool first = true;
      for (const auto& [label, label_value] : labels) {
        if (!first) text_.push_back(',');
        first = false;
        text_.append(label).append("=\"");
        text_.append(EscapeLabelValue(label_value)).push_back('"');
      }
      text_.push_back('}');
    }
    text_.append(" ").append(value).append("\n");
  }
  void Sample(const char* name, Labels labels, uint64_t value) {
    Sample(name, "", labels, std::to_string(value));
  }

  // `channel` empty: a histogram without labels.
  void HistogramSamples(const char* name, std::string_view channel,
                        const Histogram& histogram) {
    // The histogram stores separate counts, but the format wants each bucket to include the ones
    // below it, hence the running sum. With bounds 1 and 5 and the observations 0.5, 3 and 9, the
    // counts 1, 1, 1 are written as 1, 2, 3. The loop runs one step past the bounds to reach the
    // +Inf count, which equals the _count line.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= histogram.upper_bounds.size(); ++i) {
      cumulative += histogram.counts[i];
      // A named string, because the labels hold only a view of it while Sample runs.
      std::string le = i < histogram.upper_bounds.size()
                           ? Number(histogram.upper_bounds[i])
                           : "+Inf";
      if (channel.empty()) {
        Sample(name, "_bucket", {{"le", le}}, std::to_string(cumulative));
      } else {
        Sample(name, "_bucket", {{"channel", channel}, {"le", le}},
               std::to_string(cumulative));
      }
    }
    if (channel.empty()) {
      Sample(name, "_sum", {}, Number(histogram.sum));
      Sample(name, "_count", {}, std::to_string(histogram.count));
    } else {
      Sample(name, "_sum", {{"channel", channel}}, Number(histogram.sum));
      Sample(name, "_count", {{"channel", channel}},
             std::to_string(histogram.count));
    }
  }

  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// Works in a single pass over the input, so the backslashes it adds are not escaped again: a"b
// becomes a\"b.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string RenderMetrics(const StatusView& view) {
  Writer out;
  out.Family("pzqueue_component_connected", "gauge",
             "1 while the component's stream to the server is up, else 0.");
  out.Sample("pzqueue_component_connected", {}, view.connected ? 1 : 0);

  out.Family("pzqueue_lease_held", "gauge",
             "1 while this instance holds the store's lease (and may "
             "connect), 0 while it stands by.");
  out.Sample("pzqueue_lease_held", {}, view.lease_epoch != 0 ? 1 : 0);
  out.Family("pzqueue_lease_epoch", "gauge",
             "The epoch of the lease held, 0 while standing by.");
  out.Sample("pzqueue_lease_epoch", {},
             static_cast<uint64_t>(view.lease_epoch));

  out.Family("pzqueue_waiting", "gauge", "Customers waiting, by channel.");
  // Before the first Update the channel list is empty, and the metric then has its header lines
  // but no samples.
  for (const ChannelStatus& channel : view.channels) {
    out.Sample("pzqueue_waiting", {{"channel", channel.name}}, channel.waiting);
  }
  out.Family("pzqueue_longest_wait_seconds", "gauge",
             "The wait of the first customer in line, by channel; 0 when "
             "nobody waits.");
  for (const ChannelStatus& channel : view.channels) {
    // Measured at the last Update and not at the time of the request. With updated at 100000 and
    // oldest_joined at 97500 the wait is 2500 ms, written as 2.5. For an empty channel
    // oldest_joined is not used.
    Millis wait =
        channel.waiting == 0 ? 0 : view.updated - channel.oldest_joined;
    out.Sample("pzqueue_longest_wait_seconds", "", {{"channel", channel.name}},
               Number(static_cast<double>(wait) / 1000.0));
  }
  out.Family("pzqueue_agent_resources_online", "gauge",
             "Online resources of the channel's agents.");
  for (const ChannelStatus& channel : view.channels) {
    out.Sample("pzqueue_agent_resources_online", {{"channel", channel.name}},
               channel.agent_resources_online);
  }

  out.Family("pzqueue_joins_total", "counter",
             "Customers who began to wait, by channel.");
  for (const auto& [channel, counters] : view.counters) {
    out.Sample("pzqueue_joins_total", {{"channel", channel}}, counters.joins);
  }
  out.Family("pzqueue_leaves_total", "counter",
             "Customers who left without an ack, by channel and reason "
             "(cancel, moved, grace).");
  for (const auto& [channel, counters] : view.counters) {
    // A reason gets its entry with its first leave, so its series is absent, not zero, until then.
    // Refusals and push errors below behave the same way.
    for (const auto& [reason, count] : counters.leaves) {
      out.Sample("pzqueue_leaves_total",
                 {{"channel", channel}, {"reason", reason}}, count);
    }
  }
  out.Family("pzqueue_acks_total", "counter",
             "Customers acknowledged by an agent, by channel.");
  for (const auto& [channel, counters] : view.counters) {
    out.Sample("pzqueue_acks_total", {{"channel", channel}}, counters.acks);
  }
  out.Family("pzqueue_refusals_total", "counter",
             "Requests answered with an error, by act and condition.");
  for (const auto& [key, count] : view.refusals) {
    out.Sample("pzqueue_refusals_total",
               {{"request", key.first}, {"condition", key.second}}, count);
  }
  out.Family("pzqueue_push_errors_total", "counter",
             "Pushes answered with an error, by condition.");
  for (const auto& [condition, count] : view.push_errors) {
    out.Sample("pzqueue_push_errors_total", {{"condition", condition}}, count);
  }

  out.Family("pzqueue_ack_wait_seconds", "histogram",
             "The wait from join to ack, by channel.");
  // Each channel adds 16 lines: 13 bounds, +Inf, the sum and the count.
  for (const auto& [channel, counters] : view.counters) {
    out.HistogramSamples("pzqueue_ack_wait_seconds", channel,
                         counters.ack_wait);
  }
  out.Family("pzqueue_commit_seconds", "histogram",
             "The time of one database commit.");
  out.HistogramSamples("pzqueue_commit_seconds", "", view.commit_seconds);
  out.Family("pzqueue_commit_failures_total", "counter",
             "Commits that failed (the service stops after one).");
  out.Sample("pzqueue_commit_failures_total", {}, view.commit_failures);
  return out.Take();
}

}  // namespace pzservice
