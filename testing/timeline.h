// One timeline of a run on loopback, for people to read: what the demo
// did, what each host program printed (its JSON lines said in words) and
// what each service logged, merged by the time each line arrived.
//
//   pztest::Timeline timeline;
//   timeline.Note("demo", "> kill -9 service0");
//   timeline.AddHost("alice", host.output());
//   timeline.AddServiceLog("service0", log_path);
//   timeline.Print();
//
// Thread safety: one thread, the caller's.
#ifndef PZQUEUE_TESTING_TIMELINE_H_
#define PZQUEUE_TESTING_TIMELINE_H_

#include <chrono>
#include <string>
#include <vector>

#include "testing/output_lines.h"

namespace pztest {

// A JSON line of the host program, said for people; other lines as they
// are.
std::string ReadableHostLine(const std::string& line);

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  // Times are printed from the moment the Timeline is made.
  Timeline();

  void Note(const std::string& side, const std::string& text);
  // A host program's lines, said for people.
  void AddHost(const std::string& side, const OutputLines& output);
  // A program's lines as they are.
  void AddLines(const std::string& side, const OutputLines& output);
  // A service's log file: each line placed by its own time stamp
  // ("2026-12-25T08:33:48.123Z info: ..."), a line without one after the
  // line before it.
  void AddServiceLog(const std::string& side, const std::string& path);

  // Everything, merged by time, to standard output.
  void Print() const;

 private:
  struct Line {
    Clock::time_point when;
    std::string side;
    std::string text;
  };

  const Clock::time_point start_;
  const std::chrono::system_clock::time_point start_wall_;
  std::vector<Line> lines_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_TIMELINE_H_
