/*
 * Holds the page, script, style and icon as literals and turns one StatusView into the JSON that
 * the script polls. RenderStatusJson writes an entry per channel and then embeds the SVG from
 * RenderPlot as a string. RenderPlot gathers three series from the same view, picks a scale for
 * each panel and has a Plot append the drawing piece by piece. Waits in line are measured from
 * view.updated, not from a clock, so table and plot describe one moment. JSON keys, element ids
 * and CSS classes tie the literals to the C++ code, so a rename must be made on both sides.
 */
#include "service/status/status_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace pzservice {

// The script finds its targets by id, so a renamed id leaves it with a null element. Script and
// style are linked, not inline, because the server's policy admits only 'self'. `defer` runs the
// script once those elements exist.
const char kStatusPageHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>PZQueue status</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/status.css">
<script src="/status.js" defer></script>
</head>
<body>
<header>
<h1>PZQueue status</h1>
<p id="state" class="state">loading&hellip;</p>
</header>
<main>
<section>
<table id="channels">
<thead><tr><th>channel</th><th class="number">waiting</th>
<th class="number">longest wait</th><th class="number">agents online</th>
<th>estimate told</th><th class="number">joins</th><th class="number">acks</th></tr></thead>
<tbody></tbody>
<tfoot><tr><th>all</th><th class="number" id="total-waiting"></th><th></th>
<th></th><th></th><th class="number" id="total-joins"></th>
<th class="number" id="total-acks"></th></tr></tfoot>
</table>
</section>
<section>
<h2>The last hour</h2>
<div id="plot" class="plot"></div>
</section>
<section id="clients"></section>
</main>
</body>
</html>
)html";

// When a fetch fails, the state line says so and the last rows stay. duration rounds first and
// then picks units: 125 s gives "2 min 5 s", 3725 s gives "1 h 2 min" with the seconds dropped.
// renderClients relies on `first` being absent when customers are hidden and empty when nobody
// waits. renderPlot checks the root's name because DOMParser reports bad XML as an error document
// instead of throwing.
const char kStatusPageScript[] = R"js("use strict";
// Fills the page from status.json. Text goes in with textContent only.
const kRefreshMs = 2000;

function duration(seconds) {
  seconds = Math.round(seconds);
  if (seconds < 60) return seconds + " s";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return minutes + " min " + (seconds % 60) + " s";
  return Math.floor(minutes / 60) + " h " + (minutes % 60) + " min";
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function renderChannels(status) {
  const body = document.querySelector("#channels tbody");
  const rows = [];
  let joins = 0, acks = 0, waiting = 0;
  for (const channel of status.channels) {
    const row = document.createElement("tr");
    row.dataset.channel = channel.name;
    cell(row, channel.name, "name");
    cell(row, String(channel.waiting), "number waiting");
    cell(row, channel.waiting > 0 ? duration(channel.longest_wait_seconds) : "",
         "number longest");
    cell(row, channel.agents_online + " of " + channel.agents,
         "number agents");
    cell(row, channel.estimate_minutes === null ? "no estimate yet"
             : "about " + channel.estimate_minutes + " min", "estimate");
    cell(row, String(channel.joins), "number joins");
    cell(row, String(channel.acks), "number acks");
    rows.push(row);
    joins += channel.joins;
    acks += channel.acks;
    waiting += channel.waiting;
  }
  body.replaceChildren(...rows);
  document.getElementById("total-waiting").textContent = String(waiting);
  document.getElementById("total-joins").textContent = String(joins);
  document.getElementById("total-acks").textContent = String(acks);
}

function renderClients(status) {
  const section = document.getElementById("clients");
  const parts = [];
  for (const channel of status.channels) {
    if (!channel.first) continue;
    const heading = document.createElement("h2");
    heading.textContent = "First in line: " + channel.name;
    const list = document.createElement("ol");
    if (channel.first.length === 0) {
      const nobody = document.createElement("p");
      nobody.textContent = "nobody waits";
      parts.push(heading, nobody);
      continue;
    }
    for (const client of channel.first) {
      const item = document.createElement("li");
      item.textContent = client.name + " <" + client.client + ">, since " +
                         client.joined;
      list.appendChild(item);
    }
    parts.push(heading, list);
  }
  section.replaceChildren(...parts);
}

function renderPlot(status) {
  const svg = new DOMParser().parseFromString(status.plot, "image/svg+xml");
  const root = svg.documentElement;
  if (root.nodeName !== "svg") return;
  document.getElementById("plot").replaceChildren(document.importNode(root, true));
}

async function refresh() {
  const state = document.getElementById("state");
  try {
    const response = await fetch("/status.json", {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    const status = await response.json();
    renderChannels(status);
    renderClients(status);
    renderPlot(status);
    state.textContent = (status.health === "ok" ? "healthy" : status.health) +
                        ", as of " + status.time;
    state.className = status.health === "ok" ? "state ok" : "state bad";
  } catch (error) {
    state.textContent = "cannot read the status: " + error.message;
    state.className = "state bad";
  }
}

refresh();
setInterval(refresh, kRefreshMs);
)js";

// Series builds the plot's class names: its css_class marks the circles, and the same name with
// "-line" the polyline. Without `fill: none` SVG would fill the area under the line.
const char kStatusPageStyle[] =
    R"css(body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 0.2em; }
h2 { font-size: 1.1em; margin: 1.2em 0 0.4em; }
.state { margin: 0 0 1em; }
.state.ok { color: #17692c; }
.state.bad { color: #a4161a; font-weight: bold; }
table { border-collapse: collapse; }
th, td { padding: 0.3em 0.8em; border-bottom: 1px solid #ddd; text-align: left; }
.number { text-align: right; font-variant-numeric: tabular-nums; }
tfoot th { border-top: 2px solid #999; }
.plot svg text { font: 11px sans-serif; fill: #444; }
.plot svg .title { font-weight: bold; font-size: 12px; }
.plot svg .grid { stroke: #ddd; }
.plot svg polyline { fill: none; stroke-width: 1.5; }
.plot svg .waiting-point-line { stroke: #1f5fa8; }
.plot svg .waiting-point { fill: #1f5fa8; }
.plot svg .longest-point-line { stroke: #d2691e; }
.plot svg .longest-point { fill: #d2691e; }
.plot svg .ack-point { fill: #2e8b57; fill-opacity: 0.7; }
.plot svg { max-width: 100%; height: auto; background: #fafafa; border: 1px solid #ddd; }
)css";

const char kStatusPageIcon[] =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#1f5fa8"/><rect x="3" y="4" width="10" height="2" fill="#fff"/><rect x="3" y="7" width="7" height="2" fill="#fff"/><rect x="3" y="10" width="4" height="2" fill="#fff"/></svg>)svg";

namespace {

// The plot's frame, in SVG user units.
constexpr double kWidth = 760;
constexpr double kLeft = 56;
constexpr double kRight = 16;
struct Panel {
  double top;
  double height;
};
// The zero line lies at 34 + 110 = 144 and the time labels at 160, clear of the next title at 194
// - 10 = 184. The lower panel's labels stand at 320, inside kHeight. Moving a panel means redoing
// these sums.
constexpr Panel kWaitingPanel{34, 110};
constexpr Panel kWaitsPanel{194, 110};
constexpr double kHeight = 336;

double Minutes(Millis ms) { return static_cast<double>(ms) / 60000.0; }

std::string Fixed(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.1f", value);
  return buffer;
}

// The least of 1, 2, 5 times a power of ten that is at least `value`.
double NiceCeiling(double value, double least) {
  // Keeps log10 away from zero, where it is minus infinity, so `least` must be above zero.
  value = std::max(value, least);
  // The power of ten at or below the value: 37 gives 10, and of the steps 10, 20 and 50 the last
  // is the first to fit. For 70 it takes the step of 10.0, which gives 100.
  double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 5.0, 10.0}) {
    if (step * power >= value) return step * power;
  }
  return 10 * power;
}

// Shows a decimal only where a small value has a fraction: 2.5 stays "2.5", while 5 and 25 print
// without one.
std::string Label(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer),
                value < 10 && value != std::floor(value) ? "%.1f" : "%.0f",
                value);
  return buffer;
}

// Appends SVG elements to one string in call order. Later elements cover earlier ones, so a
// panel's Axes goes before its Series. Nothing is escaped, so titles and class names must be free
// of markup.
class Plot {
 public:
  explicit Plot(Millis end) : end_(end) {}

  // end_ maps to 744, half of kHistoryLength before it to 56 + 0.5 * 688 = 400, and anything older
  // than the window is clamped to the left edge at 56. The casts keep the division from being done
  // on integers.
  double X(Millis time) const {
    double part = 1.0 - static_cast<double>(end_ - time) /
                            static_cast<double>(kHistoryLength);
    return kLeft + std::clamp(part, 0.0, 1.0) * (kWidth - kLeft - kRight);
  }
  // SVG's y grows downwards, hence 1 minus the share: with top 34 and height 110, a value of 5 out
  // of 10 lies at 89. Nothing is clamped, so top_value must be above zero and at least as large as
  // the values drawn.
  static double Y(const Panel& panel, double value, double top_value) {
    return panel.top + panel.height * (1.0 - value / top_value);
  }

  void Axes(const Panel& panel, double top_value, const char* title) {
    svg_ += "<text x=\"" + Fixed(kLeft) + "\" y=\"" + Fixed(panel.top - 10) +
            "\" class=\"title\">" + title + "</text>";
    for (double part : {0.0, 0.5, 1.0}) {
      double y = Y(panel, top_value * part, top_value);
      svg_ += "<line x1=\"" + Fixed(kLeft) + "\" x2=\"" +
              Fixed(kWidth - kRight) + "\" y1=\"" + Fixed(y) + "\" y2=\"" +
              Fixed(y) + "\" class=\"grid\"/>";
      svg_ += "<text x=\"" + Fixed(kLeft - 6) + "\" y=\"" + Fixed(y + 4) +
              "\" text-anchor=\"end\">" + Label(top_value * part) + "</text>";
    }
    // The labels are fixed minutes while X scales by kHistoryLength, so the two must change
    // together: with a shorter length the oldest labels would pile up at the left edge.
    for (int minutes_ago = 60; minutes_ago >= 0; minutes_ago -= 15) {
      double x = X(end_ - Millis{minutes_ago} * 60 * 1000);
      svg_ += "<text x=\"" + Fixed(x) + "\" y=\"" +
              Fixed(panel.top + panel.height + 16) +
              "\" text-anchor=\"middle\">" +
              (minutes_ago == 0 ? std::string("now")
                                : "-" + std::to_string(minutes_ago) + " min") +
              "</text>";
    }
  }

  // A line through `points` with a circle of `css_class` at each.
  void Series(const Panel& panel, double top_value,
              const std::vector<std::pair<Millis, double>>& points,
              const char* css_class, bool line) {
    // A single point makes no line and shows only as its circle. The polyline comes first so that
    // the circles lie on top.
    if (line && points.size() > 1) {
      svg_ +=
          "<polyline class=\"" + std::string(css_class) + "-line\" points=\"";
      for (const auto& [time, value] : points) {
        svg_ += Fixed(X(time)) + "," + Fixed(Y(panel, value, top_value)) + " ";
      }
      svg_ += "\"/>";
    }
    for (const auto& [time, value] : points) {
      svg_ += "<circle class=\"" + std::string(css_class) + "\" cx=\"" +
              Fixed(X(time)) + "\" cy=\"" + Fixed(Y(panel, value, top_value)) +
              "\" r=\"" + (line ? "2.5" : "3.5") + "\"/>";
    }
  }

  std::string Take() { return std::move(svg_); }

 private:
  const Millis end_;
  std::string svg_;
};

}  // namespace

std::string RenderPlot(const StatusView& view) {
  Millis end = view.updated;
  std::vector<std::pair<Millis, double>> waiting, longest, acks;
  // The polyline joins the points as they come, so the history must be in time order.
  for (const HistorySample& sample : view.history) {
    waiting.emplace_back(sample.time, static_cast<double>(sample.waiting));
    longest.emplace_back(sample.time, Minutes(sample.longest_wait_ms));
  }
  // The last point is now, so the lines end at the numbers in the table.
  if (view.history.empty() || view.history.back().time != end) {
    size_t now_waiting = 0;
    for (const ChannelStatus& channel : view.channels) {
      now_waiting += channel.waiting;
    }
    waiting.emplace_back(end, static_cast<double>(now_waiting));
    longest.emplace_back(end, Minutes(LongestWait(view.channels, end)));
  }
  // One dot per kSampleInterval, the longest ack wait in it, so that the
  // plot stays a few hundred elements however many acks there were.
  for (const AckSample& ack : view.acks) {
    double minutes = Minutes(ack.waited_ms);
    // Rounds the time down to its interval: with 10 s, 123456 ms falls in the bin of 120000. Only
    // the last dot is compared, which is enough while the acks are in time order.
    Millis bin = ack.time - ack.time % kSampleInterval;
    if (!acks.empty() &&
        acks.back().first - acks.back().first % kSampleInterval == bin) {
      // The dot takes the longer ack's own time, which lies in the same bin, so the next
      // comparison still holds. On a tie the earlier ack stays.
      if (minutes > acks.back().second) acks.back() = {ack.time, minutes};
      continue;
    }
    acks.emplace_back(ack.time, minutes);
  }
  // The waits in line and the ack waits share the lower panel, so both feed one maximum. Leaving
  // one out could put its points above the panel.
  double most_waiting = 0, longest_minutes = 0;
  for (const auto& point : waiting) {
    most_waiting = std::max(most_waiting, point.second);
  }
  for (const auto& point : longest) {
    longest_minutes = std::max(longest_minutes, point.second);
  }
  for (const auto& point : acks) {
    longest_minutes = std::max(longest_minutes, point.second);
  }
  // With nothing to show the maximum is 0, and the least of 1 saves Y from dividing by zero.
  double waiting_top = NiceCeiling(most_waiting, 1);
  double minutes_top = NiceCeiling(longest_minutes, 1);

  Plot plot(end);
  // The xmlns is needed because the script parses this as XML, where an svg without it is no SVG
  // element. The viewBox lets the style sheet shrink the plot in proportion.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    Fixed(kWidth) + " " + Fixed(kHeight) + "\" width=\"" +
                    Fixed(kWidth) + "\" height=\"" + Fixed(kHeight) +
                    "\" role=\"img\" aria-label=\"customers waiting and their "
                    "waits over the last hour\">";
  plot.Axes(kWaitingPanel, waiting_top, "customers waiting");
  plot.Series(kWaitingPanel, waiting_top, waiting, "waiting-point", true);
  plot.Axes(
      kWaitsPanel, minutes_top,
      "waits in minutes: the longest in line (line), the longest ack of each "
      "10 s (dots)");
  plot.Series(kWaitsPanel, minutes_top, longest, "longest-point", true);
  plot.Series(kWaitsPanel, minutes_top, acks, "ack-point", false);
  svg += plot.Take();
  svg += "</svg>";
  return svg;
}

std::string RenderStatusJson(const StatusView& view, bool show_clients,
                             const std::string& health) {
  nlohmann::ordered_json status;
  status["time"] = view.updated > 0 ? FormatUtc(view.updated) : "";
  status["connected"] = view.connected;
  status["health"] = health;
  // An explicit array, since a default json value is null and the script's loop over the channels
  // would throw on it.
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (const ChannelStatus& channel : view.channels) {
    nlohmann::ordered_json item;
    item["name"] = channel.name;
    item["waiting"] = channel.waiting;
    // oldest_joined is read only when somebody waits. A wait of 1500 ms becomes 1.5.
    item["longest_wait_seconds"] =
        channel.waiting == 0
            ? 0.0
            : static_cast<double>(view.updated - channel.oldest_joined) /
                  1000.0;
    item["max_waiting"] = channel.max_waiting;
    item["agents"] = channel.agents;
    item["agents_online"] = channel.agent_resources_online;
    if (channel.estimate_minutes.has_value()) {
      item["estimate_minutes"] = *channel.estimate_minutes;
    } else {
      // Null is written out because the script tests for === null; a missing key would show as
      // "about undefined min".
      item["estimate_minutes"] = nullptr;
    }
    auto counters = view.counters.find(channel.name);
    item["joins"] =
        counters == view.counters.end() ? 0 : counters->second.joins;
    item["acks"] = counters == view.counters.end() ? 0 : counters->second.acks;
    // Without show_clients the key is absent, so no customer's name or JID enters the JSON. An
    // empty list is still written, and the script shows it as "nobody waits".
    if (show_clients) {
      nlohmann::ordered_json first = nlohmann::ordered_json::array();
      for (const ChannelStatus::Client& client : channel.first) {
        first.push_back({{"client", client.client},
                         {"name", client.name},
                         {"joined", FormatUtc(client.joined)}});
      }
      item["first"] = std::move(first);
    }
    channels.push_back(std::move(item));
  }
  status["channels"] = std::move(channels);
  status["plot"] = RenderPlot(view);
  // -1 gives one compact line. The replace handler writes U+FFFD for invalid UTF-8, where the
  // default would throw and one bad nick would cost the whole answer.
  return status.dump(-1, ' ', false,
                     nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pzservice
