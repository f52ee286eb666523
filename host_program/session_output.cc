/*
 * Turns what happens in a session into output lines, in one of two forms behind the same
 * interface. JsonOutput builds JSON objects, TextOutput builds indented text, and both hand the
 * finished string to a LineWriter of their own, which does the locking, writing and flushing. The
 * string is composed before the lock is taken, so a method that needs several lines kept together
 * must join them and call Write once. A failed write is not reported to the caller of that method;
 * the first reason is kept and read through WriteFailure.
 */
#include "host_program/session_output.h"

#include <cerrno>

#include "host_program/json_text.h"
#include "platform/critical_section.h"
#include "platform/program_io.h"

namespace pzhostprogram {

namespace {

// Writes whole lines under one lock, "\n" after each, and flushes them.
// Remembers why the first write or flush that failed did so.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(const std::string& lines) {
    pzplatform::ScopedCriticalSection hold(&lock_);
    bool written =
        std::fwrite(lines.data(), 1, lines.size(), out_) == lines.size();
    written = written && std::fputc('\n', out_) != EOF;
    // fflush stands on the left so that it runs even after a failed write. Its result counts too,
    // since buffered data may meet a full disk only now.
    written = std::fflush(out_) == 0 && written;
    // Later failures leave the first reason in place. errno is read at once, before the calls that
    // follow could change it.
    if (!written && !failure_) {
      const int error = errno;
      failure_ = error != 0 ? pzplatform::ErrorText(error) : "the write failed";
    }
  }

  std::optional<std::string> Failure() const {
    pzplatform::ScopedCriticalSection hold(&lock_);
    return failure_;
  }

 private:
  // Keeps the lines of concurrent calls apart.
  mutable pzplatform::CriticalSection lock_;
  // The pointer never changes; the lock guards the stream behind it, which is not closed here.
  std::FILE* const out_ PZ_PT_GUARDED_BY(lock_);
  std::optional<std::string> failure_ PZ_GUARDED_BY(lock_);
};

Json ToJson(const ParamMap& params) {
  // Starting from an object makes an empty map come out as one with no members; a default Json
  // would be null.
  Json object = Json::object();
  for (const auto& [key, value] : params) object[key] = value;
  return object;
}

Json ToJson(const pzhost::HostCallValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag;
  if (const int64_t* number = std::get_if<int64_t>(&value)) return *number;
  // Expects a string once the two tests above have failed. std::get throws if the variant holds
  // another type, so a new alternative of HostCallValue needs a branch above.
  return std::get<std::string>(value);
}

class JsonOutput : public SessionOutput {
 public:
  explicit JsonOutput(std::FILE* out) : writer_(out) {}

  void CommandBegins(const Command&) override {}

  void Event(const HostEvent& event) override {
    Json line;
    line["event"] = event.id;
    // Without a record the four fields are left out, while "count" is always written, as null when
    // it is unknown.
    if (event.record) {
      line["client"] = event.record->Client;
      line["name"] = event.record->Name;
      line["group"] = event.record->Group;
      line["time"] = event.record->Time;
    }
    line["count"] = event.count ? Json(*event.count) : Json(nullptr);
    writer_.Write(Dump(line));
  }

  void Outbound(const pzhost::wirehub::OutboundRequest& request) override {
    Json line;
    line["iq"] = request.type;
    line["ns"] = request.xmlns;
    line["params"] = ToJson(request.params);
    line["extra"] = ToJson(request.extra);
    line["stanza"] = request.stanza;
    if (!request.error.empty()) line["error"] = request.error;
    writer_.Write(Dump(line));
  }

  void HostCall(const pzhost::HostCall& call) override {
    Json line;
    line["host"] = call.name;
    // Arguments sit beside "host" in one object, so their names must differ from it or they
    // replace the call's name.
    for (const auto& [key, value] : call.args) line[key] = ToJson(value);
    writer_.Write(Dump(line));
  }

  void Result(std::optional<int32_t> result) override {
    Json line;
    line["result"] = result ? Json(*result) : Json(nullptr);
    writer_.Write(Dump(line));
  }

  void Count(int count) override { WriteOne("count", count); }

  void Error(const std::string& message) override {
    WriteOne("error", message);
  }

  void StoppingAtEnd() override {}

  // The whole list goes out in one Write, so lines from other threads cannot fall between its
  // entries. Two entries give three lines, numbered 1 and 2 and then the total; an empty list
  // gives only the total of 0.
  void List(const std::vector<QueueRecord>& entries) override {
    std::string lines;
    for (size_t i = 0; i < entries.size(); ++i) {
      Json line;
      line["entry"] = i + 1;
      line["client"] = entries[i].Client;
      line["name"] = entries[i].Name;
      line["group"] = entries[i].Group;
      line["time"] = entries[i].Time;
      lines += Dump(line) + '\n';
    }
    Json end;
    end["entries"] = entries.size();
    // The closing object needs no line break of its own because Write adds the last one.
    writer_.Write(lines + Dump(end));
  }

  void Connected(const std::string& jid) override {
    WriteOne("connected", jid);
  }

  void Disconnected(const std::string& reason) override {
    WriteOne("disconnected", reason);
  }

  void Reply(const std::string& outcome, const std::string& stanza) override {
    Json line;
    line["reply"] = outcome;
    if (!stanza.empty()) line["stanza"] = stanza;
    writer_.Write(Dump(line));
  }

  void Warning(const std::string& text) override { WriteOne("warning", text); }

  std::optional<std::string> WriteFailure() const override {
    return writer_.Failure();
  }

 private:
  // One line holding the single field `key`.
  template <typename Value>
  void WriteOne(const char* key, const Value& value) {
    Json line;
    line[key] = value;
    writer_.Write(Dump(line));
  }

  LineWriter writer_;
};

const char* EventName(uint32_t id) {
  switch (id) {
    case QUEUE_EVENT_STATUS:
      return "status";
    case QUEUE_EVENT_ITEM_ADDED:
      return "added";
    case QUEUE_EVENT_ITEM_UPDATED:
      return "updated";
    case QUEUE_EVENT_ITEM_REMOVED:
      return "removed";
    default:
      return "unknown id";
  }
}

std::string ToText(const ParamMap& params) {
  std::string text;
  for (const auto& [key, value] : params) {
    // The blank leads each pair, so callers append the result directly and an empty map adds
    // nothing.
    text += ' ' + key + '=' + Quoted(value);
  }
  return text;
}

// Lines for a person: each command echoed with "> ", and what it caused
// indented below it.
class TextOutput : public SessionOutput {
 public:
  TextOutput(std::FILE* out, bool echo_commands)
      : writer_(out), echo_commands_(echo_commands) {}

  void CommandBegins(const Command& command) override {
    if (!echo_commands_) return;
    std::string lines = "> ";
    // A command with a <<TAG text spans lines, and each gets its own prefix: "push
    // <<END\n<a/>\nEND" becomes three lines that start with "> ".
    for (char c : command.source) {
      lines += c;
      if (c == '\n') lines += "> ";
    }
    writer_.Write(lines);
  }

  void Event(const HostEvent& event) override {
    std::string line = "  event " + std::to_string(event.id) + " (" +
                       EventName(event.id) + ")";
    if (event.record) {
      line += " client=" + Quoted(event.record->Client) +
              " name=" + Quoted(event.record->Name) +
              " group=" + Quoted(event.record->Group) +
              " time=" + Quoted(event.record->Time);
    }
    line += event.count ? " count=" + std::to_string(*event.count)
                        : std::string(" count unknown");
    writer_.Write(line);
  }

  void Outbound(const pzhost::wirehub::OutboundRequest& request) override {
    std::string what =
        "iq " + request.type + " " + request.xmlns + ToText(request.params);
    if (!request.extra.empty()) what += " extra:" + ToText(request.extra);
    // The second line is the stanza when there is no error and the reason otherwise. Unlike the
    // JSON form, this one does not show the stanza of a request that failed.
    if (request.error.empty()) {
      writer_.Write("  sent " + what + "\n    " + request.stanza);
    } else {
      writer_.Write("  not sent " + what + "\n    because " + request.error);
    }
  }

  void HostCall(const pzhost::HostCall& call) override {
    writer_.Write("  host " + pzhost::ToString(call, Quoted));
  }

  void Result(std::optional<int32_t> result) override {
    // A result of 0 is still a result: the test asks whether the optional holds a value, not
    // whether the number is nonzero.
    writer_.Write(result ? "  result " + std::to_string(*result)
                         : std::string("  result none: no listener is "
                                       "registered with WireHub"));
  }

  void Count(int count) override {
    writer_.Write("  count " + std::to_string(count));
  }

  void Error(const std::string& message) override {
    writer_.Write("  error: " + message);
  }

  void StoppingAtEnd() override {
    writer_.Write(
        "(end of input: the plug-in is still running, so the host stops it)");
  }

  void List(const std::vector<QueueRecord>& entries) override {
    std::string lines;
    for (size_t i = 0; i < entries.size(); ++i) {
      lines += "  " + std::to_string(i + 1) +
               ". client=" + Quoted(entries[i].Client) +
               " name=" + Quoted(entries[i].Name) +
               " group=" + Quoted(entries[i].Group) +
               " time=" + Quoted(entries[i].Time) + '\n';
    }
    // Only 1 takes the singular, so an empty list prints just "  0 entries".
    lines += entries.size() == 1
                 ? std::string("  1 entry")
                 : "  " + std::to_string(entries.size()) + " entries";
    writer_.Write(lines);
  }

  void Connected(const std::string& jid) override {
    writer_.Write("  connected as " + jid);
  }

  void Disconnected(const std::string& reason) override {
    writer_.Write("  disconnected: " + reason);
  }

  void Reply(const std::string& outcome, const std::string& stanza) override {
    // The line break belongs to the stanza part, so a reply without a stanza leaves no empty line
    // behind.
    writer_.Write("  reply " + outcome +
                  (stanza.empty() ? std::string() : "\n    " + stanza));
  }

  void Warning(const std::string& text) override {
    writer_.Write("  warning: " + text);
  }

  std::optional<std::string> WriteFailure() const override {
    return writer_.Failure();
  }

 private:
  LineWriter writer_;
  const bool echo_commands_;
};

}  // namespace

std::unique_ptr<SessionOutput> MakeJsonOutput(std::FILE* out) {
  return std::make_unique<JsonOutput>(out);
}

std::unique_ptr<SessionOutput> MakeTextOutput(std::FILE* out,
                                              bool echo_commands) {
  return std::make_unique<TextOutput>(out, echo_commands);
}

}  // namespace pzhostprogram
