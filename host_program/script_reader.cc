/*
 * Turns script text into Command values, one per call of Next. Next skips blank and '#' lines,
 * resets the caller's Command, records where it starts and passes the line to Parse, which picks a
 * helper by the command word. The helpers fill the fields that belong to their command, or a
 * reason that Next prefixes with the line number. Only push and deliver can span lines: ReadXml
 * then pulls more of them through the same ReadLine, so the line count and the stream position are
 * shared with Next. The helpers in the unnamed namespace keep no state.
 */
#include "host_program/script_reader.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "host_program/json_text.h"

namespace pzhostprogram {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns text.size() when only blanks remain. Callers may pass that on to substr, where a start
// equal to the size is allowed and gives an empty string.
size_t SkipBlanks(const std::string& text, size_t from) {
  while (from < text.size() && IsBlank(text[from])) ++from;
  return from;
}

// The index just past the word that begins at text[from].
size_t EndOfWord(const std::string& text, size_t from) {
  while (from < text.size() && !IsBlank(text[from])) ++from;
  return from;
}

std::string TrimTrailingBlanks(std::string text) {
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  return text;
}

std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t at = SkipBlanks(text, 0);
  while (at < text.size()) {
    const size_t end = EndOfWord(text, at);
    words.push_back(text.substr(at, end - at));
    at = SkipBlanks(text, end);
  }
  return words;
}

// Whole-word decimal numbers; anything else (signs where none belong, blanks,
// trailing characters, overflow) is refused.
template <typename Number>
bool ParseDecimal(const std::string& word, Number* number) {
  if (word.empty()) return false;
  const char* end = word.data() + word.size();
  // from_chars takes no leading blank or plus sign, and a minus only for a signed Number, so "-1"
  // fits `mode` but not an event code. "12x" stops at the x, before `end`, and 4294967296
  // overflows a uint32_t; both return false.
  auto [stop, error] = std::from_chars(word.data(), end, *number);
  return error == std::errc() && stop == end;
}

// `text` as written, but with the bytes that a terminal would not show, or
// that would end a C string, spelled out as <U+XXXX>: control characters and
// the byte-order mark. Other bytes, invalid UTF-8 included, stay as they are.
std::string Visible(const std::string& text) {
  static constexpr char kBom[] = "\xEF\xBB\xBF";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without this cast a UTF-8 byte such as 0xC3 could compare as
    // negative, below 0x20, and be taken for a control character.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text.compare(i, 3, kBom) == 0) {
      shown += "<U+FEFF>";
      i += 2;
    } else if (byte < 0x20 || byte == 0x7F) {
      shown += "<U+00";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
      shown += '>';
    } else {
      shown += text[i];
    }
  }
  return shown;
}

// Whether `text` is one JSON string literal and nothing else; then its value
// is in *value. The JSON parser alone would take a NUL byte for the end of
// the input and skip a byte-order mark in front, so the text must begin and
// end with its quotes and hold no NUL byte.
bool ParseJsonString(const std::string& text, std::string* value) {
  // The size test comes first because a lone quote would count as both the first and the last
  // character.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"' ||
      text.find('\0') != std::string::npos) {
    return false;
  }
  // Without exceptions, bad input yields a discarded value, which is no string and so fails the
  // test below. That also refuses "a" "b", which has quotes at both ends but is two literals.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr,
                                                /*allow_exceptions=*/false);
  if (!parsed.is_string()) return false;
  *value = parsed.get<std::string>();
  return true;
}

// The end of the JSON string literal that begins at text[from] (a quote):
// the index just past its closing quote, or npos when it has none.
size_t EndOfJsonString(const std::string& text, size_t from) {
  for (size_t i = from + 1; i < text.size(); ++i) {
    // Steps over the escaped character, so the \" in "a\"b" does not end the literal; with `from`
    // at 0 the result there is 6. A backslash as the last byte moves the index past the end and
    // leads to npos.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// The fields that `wait` may name for an event of `what`.
bool IsWaitField(WaitSpec::What what, const std::string& key) {
  switch (what) {
    case WaitSpec::What::kHostEvent:
      return key == "client" || key == "name" || key == "group" ||
             key == "time";
    case WaitSpec::What::kConnected:
      return key == "jid";
    case WaitSpec::What::kDisconnected:
      return key == "reason";
  }
  return false;
}

// Parses "CODE [KEY=TEXT ...]".
bool ParseWait(const std::string& argument, WaitSpec* wait,
               std::string* reason) {
  // The argument arrives without blanks at either end, so the code begins at index 0. A bare
  // `wait` gives an empty code, which ParseDecimal refuses.
  const size_t code_end = EndOfWord(argument, 0);
  const std::string code = argument.substr(0, code_end);
  if (code == "connected") {
    wait->what = WaitSpec::What::kConnected;
  } else if (code == "disconnected") {
    wait->what = WaitSpec::What::kDisconnected;
  } else if (ParseDecimal(code, &wait->code)) {
    wait->what = WaitSpec::What::kHostEvent;
  } else {
    *reason =
        "\"wait\" takes an event code (an unsigned 32-bit decimal number), "
        "\"connected\" or \"disconnected\", not " +
        Quoted(code);
    return false;
  }
  size_t at = SkipBlanks(argument, code_end);
  while (at < argument.size()) {
    const size_t equals = argument.find('=', at);
    const size_t blank = EndOfWord(argument, at);
    // An '=' beyond this word belongs to a later one and must not be borrowed. In `1 client
    // name="x"` the word at 2 ends at 8 but the first '=' is at 13, so "client" is refused.
    if (equals == std::string::npos || equals > blank) {
      *reason = "\"wait\" takes KEY=TEXT after its code, not " +
                Quoted(argument.substr(at, blank - at));
      return false;
    }
    const std::string key = argument.substr(at, equals - at);
    if (!IsWaitField(wait->what, key)) {
      *reason = "\"wait " + code + "\" has no field " + Quoted(key);
      return false;
    }
    for (const auto& field : wait->fields) {
      if (field.first == key) {
        *reason = "\"wait\" names the field " + Quoted(key) + " twice";
        return false;
      }
    }
    const size_t text_start = equals + 1;
    const size_t text_end =
        text_start < argument.size() && argument[text_start] == '"'
            ? EndOfJsonString(argument, text_start)
            : std::string::npos;
    std::string value;
    // The order matters: npos must be ruled out before text_end serves as an index or a length.
    // The blank test refuses name="a"group="b", where a second field touches the first.
    if (text_end == std::string::npos ||
        (text_end < argument.size() && !IsBlank(argument[text_end])) ||
        !ParseJsonString(argument.substr(text_start, text_end - text_start),
                         &value)) {
      *reason = "the TEXT of " + Quoted(key) +
                " must be one JSON string literal, such as \"support\" with "
                "its quotes";
      return false;
    }
    wait->fields.emplace_back(key, std::move(value));
    at = SkipBlanks(argument, text_end);
  }
  return true;
}

// The argument of each command word, parsed into *command; false with
// *reason when it does not fit.

bool ParseStart(const std::string& argument, Command* command,
                std::string* reason) {
  if (argument.empty()) {
    command->kind = CommandKind::kStart;
  } else if (argument == "null") {
    command->kind = CommandKind::kStartNullCore;
  } else {
    *reason = "\"start\" takes nothing or \"null\", not " + Quoted(argument);
    return false;
  }
  return true;
}

// stop, count, list, connect and disconnect.
bool ParseBare(const std::string& word, const std::string& argument,
               Command* command, std::string* reason) {
  if (!argument.empty()) {
    *reason = Quoted(word) + " takes nothing, not " + Quoted(argument);
    return false;
  }
  // The last branch stands for "disconnect" without checking it, so a word added to the list in
  // Parse needs its own branch here.
  command->kind = word == "stop"      ? CommandKind::kStop
                  : word == "count"   ? CommandKind::kCount
                  : word == "list"    ? CommandKind::kList
                  : word == "connect" ? CommandKind::kConnect
                                      : CommandKind::kDisconnect;
  return true;
}

bool ParseEventManager(const std::string& argument, Command* command,
                       std::string* reason) {
  if (argument != "on" && argument != "off") {
    *reason = "\"eventmgr\" takes \"on\" or \"off\", not " + Quoted(argument);
    return false;
  }
  command->kind = CommandKind::kEventManager;
  command->on = argument == "on";
  return true;
}

bool ParseMode(const std::string& argument, Command* command,
               std::string* reason) {
  if (!ParseDecimal(argument, &command->mode)) {
    *reason = "\"mode\" takes a decimal int, not " + Quoted(argument);
    return false;
  }
  command->kind = CommandKind::kMode;
  return true;
}

// The event code that begins deliver's `rest`; *xml_start is where its XML
// begins.
bool ParseDeliverCode(const std::string& rest, Command* command,
                      size_t* xml_start, std::string* reason) {
  // For `7 <a/>` the code ends at 1 and the XML starts at 2. `rest` keeps its trailing blanks,
  // since they are part of the XML.
  const size_t code_end = EndOfWord(rest, 0);
  const std::string code = rest.substr(0, code_end);
  if (!ParseDecimal(code, &command->event_code)) {
    *reason =
        "\"deliver\" takes an event code (an unsigned 32-bit decimal "
        "number) before its XML, not " +
        Quoted(code);
    return false;
  }
  command->kind = CommandKind::kDeliver;
  *xml_start = SkipBlanks(rest, code_end);
  return true;
}

// request, cancel and ack: no argument (a null pointer) or one TEXT.
bool ParseQueueCall(const std::string& word, const std::string& argument,
                    Command* command, std::string* reason) {
  command->kind = word == "request"  ? CommandKind::kRequest
                  : word == "cancel" ? CommandKind::kCancel
                                     : CommandKind::kAck;
  // Leaves `text` without a value, which differs from the argument "": that sets it to an empty
  // string.
  if (argument.empty()) return true;
  std::string value;
  if (!ParseJsonString(argument, &value)) {
    *reason = Quoted(word) +
              " takes nothing or one JSON string literal, such as "
              "\"support\" with its quotes, but got: " +
              Visible(argument);
    return false;
  }
  if (value.find('\0') != std::string::npos) {
    *reason =
        "TEXT cannot hold U+0000: the plug-in receives a NUL-terminated "
        "string";
    return false;
  }
  command->text = std::move(value);
  return true;
}

bool ParseHandle(const std::string& argument, Command* command,
                 std::string* reason) {
  std::vector<std::string> numbers = SplitAtBlanks(argument);
  bool ok = numbers.size() == 3;
  for (size_t i = 0; ok && i < 3; ++i) {
    ok = ParseDecimal(numbers[i], &command->handle_args[i]);
  }
  if (!ok) {
    *reason = "\"handle\" takes three unsigned 32-bit decimal numbers, not " +
              Quoted(argument);
    return false;
  }
  command->kind = CommandKind::kHandle;
  return true;
}

}  // namespace

ScriptReader::ScriptReader(std::istream& in, PromptFunction prompt)
    : in_(in), prompt_(std::move(prompt)) {}

bool ScriptReader::ReadLine(std::string* line, bool continuation) {
  if (prompt_) prompt_(continuation);
  if (!std::getline(in_, *line)) return false;
  ++line_number_;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line_number_ == 1 && line->compare(0, 3, "\xEF\xBB\xBF") == 0) {
    line->erase(0, 3);
  }
  return true;
}

ScriptReader::Status ScriptReader::Next(Command* command, std::string* error) {
  std::string line;
  for (;;) {
    if (!ReadLine(&line, false)) return Status::kEnd;
    size_t start = SkipBlanks(line, 0);
    // `start` equals the size for empty and all-blank lines; testing that first keeps line[start]
    // on a real character.
    if (start == line.size() || line[start] == '#') continue;
    break;
  }
  *command = Command();
  command->line = line_number_;
  command->source = line;
  std::string reason;
  if (!Parse(line, command, &reason)) {
    *error = "line " + std::to_string(command->line) + ": " + reason;
    return Status::kError;
  }
  return Status::kCommand;
}

bool ScriptReader::Parse(const std::string& line, Command* command,
                         std::string* reason) {
  const size_t word_start = SkipBlanks(line, 0);
  const size_t word_end = EndOfWord(line, word_start);
  const std::string word = line.substr(word_start, word_end - word_start);
  // `rest` keeps trailing blanks for push and deliver, whose XML is taken byte for byte; the other
  // commands get the trimmed argument.
  const std::string rest = line.substr(SkipBlanks(line, word_end));
  const std::string argument = TrimTrailingBlanks(rest);

  if (word == "start") return ParseStart(argument, command, reason);
  if (word == "stop" || word == "count" || word == "list" ||
      word == "connect" || word == "disconnect") {
    return ParseBare(word, argument, command, reason);
  }
  if (word == "wait") {
    command->kind = CommandKind::kWait;
    return ParseWait(argument, &command->wait, reason);
  }
  if (word == "eventmgr") return ParseEventManager(argument, command, reason);
  if (word == "mode") return ParseMode(argument, command, reason);
  if (word == "push") {
    command->kind = CommandKind::kDeliver;
    command->event_code = kPushEventCode;
    return ReadXml(rest, command, reason);
  }
  if (word == "deliver") {
    size_t xml_start = 0;
    return ParseDeliverCode(rest, command, &xml_start, reason) &&
           ReadXml(rest.substr(xml_start), command, reason);
  }
  if (word == "request" || word == "cancel" || word == "ack") {
    return ParseQueueCall(word, argument, command, reason);
  }
  if (word == "handle") return ParseHandle(argument, command, reason);
  *reason = "unknown command " + Quoted(word);
  return false;
}

bool ScriptReader::ReadXml(const std::string& rest, Command* command,
                           std::string* reason) {
  if (rest.compare(0, 2, "<<") != 0) {
    command->xml = rest;
  } else {
    const std::string tag = TrimTrailingBlanks(rest.substr(2));
    if (tag.empty()) {
      *reason = "\"<<\" must be followed by a tag, as in \"push <<END\"";
      return false;
    }
    for (char c : tag) {
      if (IsBlank(c)) {
        *reason = "the tag after \"<<\" cannot hold blanks: " + Quoted(tag);
        return false;
      }
    }
    std::string line;
    bool first = true;
    for (;;) {
      if (!ReadLine(&line, true)) {
        *reason = "the text begun here has no closing line " + Quoted(tag);
        return false;
      }
      command->source += '\n';
      command->source += line;
      // The match is exact: an indented tag, or one with trailing blanks, is text. The closing
      // line has gone into source by now, but stays out of xml.
      if (line == tag) break;
      // A flag rather than a test for empty xml, so that a leading empty line counts: the lines ""
      // and "a" give "\na". A tag line right away gives an empty text.
      if (!first) command->xml += '\n';
      command->xml += line;
      first = false;
    }
  }
  // The check waits until the closing tag has been read, so a refused text is consumed whole and
  // none of its lines is later taken for a command.
  if (command->xml.find('\0') != std::string::npos) {
    *reason =
        "the XML cannot hold a NUL byte: the plug-in receives a "
        "NUL-terminated string";
    return false;
  }
  return true;
}

}  // namespace pzhostprogram
