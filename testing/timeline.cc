/*
 * Gathers lines from several sources into one list, gives each a steady-clock time and prints them
 * merged, in seconds since the timeline was made. Notes take the current time, program output
 * brings its arrival time, and service logs carry wall-clock stamps that are converted with the
 * two start times read in the constructor. Sources can be added in any order, because Print sorts
 * a copy. Host output also passes through ReadableHostLine, which puts known JSON lines into
 * words.
 */
#include "testing/timeline.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "testing/live_system.h"

namespace pztest {

// A JSON line of the host program, said for people.
std::string ReadableHostLine(const std::string& line) {
  std::optional<Json> value = pztest::ParseLine(line);
  if (!value) return line;
  const Json& v = *value;
  // A missing key or a value that is not a string reads as empty, so an optional field such as
  // "group" needs no check of its own.
  auto text = [&](const char* key) {
    return v.contains(key) && v[key].is_string() ? v[key].get<std::string>()
                                                 : std::string();
  };
  // The order of these tests matters, because keys can occur together. An event can carry "count"
  // and an iq line "error", so the bare "count" and "error" cases come last; tested earlier, an iq
  // that was not sent would lose its name and parameters.
  if (v.contains("event")) {
    const int code = v["event"].get<int>();
    if (code == 1250) {
      std::string said =
          "status " + text("client") + " \"" + text("name") + "\"";
      if (!text("group").empty()) said += " (" + text("group") + ")";
      return "event 1250  " + said;
    }
    const char* what = code == 1251   ? "added"
                       : code == 1252 ? "updated"
                       : code == 1253 ? "removed"
                                      : "?";
    return "event " + std::to_string(code) + "  " + what + " " +
           text("client") + " \"" + text("name") + "\" in " + text("group") +
           " since " + text("time") + "  (count " +
           (v["count"].is_number() ? std::to_string(v["count"].get<int>())
                                   : std::string("?")) +
           ")";
  }
  if (v.contains("connected")) return "connected as " + text("connected");
  if (v.contains("disconnected"))
    return "disconnected: " + text("disconnected");
  if (v.contains("iq")) {
    std::string said = "sends iq " + text("iq");
    for (auto& [key, param] : v["params"].items()) {
      said += " " + key + "=\"" + param.get<std::string>() + "\"";
    }
    if (v.contains("error")) said += "  NOT SENT: " + text("error");
    return said;
  }
  if (v.contains("reply")) {
    std::string said = "reply " + text("reply");
    const std::string stanza = text("stanza");
    // A plain text search in the stanza, not an XML parse. Each condition found is appended, so a
    // reply "7" whose stanza contains forbidden reads "reply 7 (forbidden)".
    for (const char* condition :
         {"item-not-found", "forbidden", "bad-request", "resource-constraint",
          "policy-violation", "service-unavailable"}) {
      if (stanza.find(condition) != std::string::npos) {
        said += " (" + std::string(condition) + ")";
      }
    }
    return said;
  }
  if (v.contains("entry")) {
    return "  list " + std::to_string(v["entry"].get<int>()) + ". " +
           text("client") + " \"" + text("name") + "\" in " + text("group");
  }
  if (v.contains("entries")) {
    return "  list: " + std::to_string(v["entries"].get<int>()) + " waiting";
  }
  if (v.contains("result")) {
    return v["result"].is_null() ? "result: none"
                                 : "result " + v["result"].dump();
  }
  if (v.contains("count")) return "count " + v["count"].dump();
  if (v.contains("error")) return "error: " + text("error");
  if (v.contains("warning")) return "warning: " + text("warning");
  return line;
}

// The two clocks are read together so that they name the same moment. AddServiceLog relies on this
// pair to turn a wall-clock stamp into a steady-clock time.
Timeline::Timeline()
    : start_(Clock::now()), start_wall_(std::chrono::system_clock::now()) {}

void Timeline::Note(const std::string& side, const std::string& text) {
  lines_.push_back({Clock::now(), side, text});
}

void Timeline::AddHost(const std::string& side, const OutputLines& output) {
  for (const OutputLine& line : output.Lines()) {
    lines_.push_back({line.arrived, side, ReadableHostLine(line.text)});
  }
}

void Timeline::AddLines(const std::string& side, const OutputLines& output) {
  for (const OutputLine& line : output.Lines()) {
    lines_.push_back({line.arrived, side, line.text});
  }
}

void Timeline::AddServiceLog(const std::string& side, const std::string& path) {
  std::ifstream in(path);
  // Lines ahead of the first stamp are placed at the start of the timeline. A file that cannot be
  // opened adds no lines.
  Clock::time_point when = start_;
  for (std::string line; std::getline(in, line);) {
    std::tm utc{};
    int millis = 0;
    char zone = 0;
    // A stamp such as "2026-12-25T08:33:48.123Z" has 24 characters and a separator follows it, so
    // a line of at least 25 can be cut at 25 below. All eight fields must be read, seven numbers
    // and the zone letter; otherwise the line is kept whole.
    if (line.size() > 24 &&
        std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &utc.tm_year,
                    &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min,
                    &utc.tm_sec, &millis, &zone) == 8 &&
        zone == 'Z') {
      // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
      // then reads the fields as UTC, whatever the machine's time zone.
      utc.tm_year -= 1900;
      utc.tm_mon -= 1;
      const auto wall = std::chrono::system_clock::from_time_t(timegm(&utc)) +
                        std::chrono::milliseconds(millis);
      // With a wall-clock start of 08:33:40.000, a stamp of 08:33:48.123 lands 8.123 seconds after
      // start_. A log line older than the timeline gets a negative time.
      when = start_ +
             std::chrono::duration_cast<Clock::duration>(wall - start_wall_);
      line = line.substr(25);
    }
    lines_.push_back({when, side, line});
  }
}

void Timeline::Print() const {
  std::vector<Line> lines = lines_;
  // The sort must be stable: a log line without a stamp shares the time of the line before it and
  // would otherwise drift away from it.
  std::stable_sort(
      lines.begin(), lines.end(),
      [](const Line& a, const Line& b) { return a.when < b.when; });
  std::printf("%9s  %-8s %s\n", "seconds", "side", "what it saw");
  for (const Line& line : lines) {
    const double seconds =
        std::chrono::duration<double>(line.when - start_).count();
    std::printf("%9.3f  %-8s %s\n", seconds, line.side.c_str(),
                line.text.c_str());
  }
  std::fflush(stdout);
}

}  // namespace pztest
