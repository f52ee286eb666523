// Session scripts that the host program cannot read: each ends the run with
// exit status 2 and "line N: reason" on standard error, N the line where the
// bad command starts. The program runs in this process, on the built
// plug-in beside the test, exactly as main runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host_program/host_program.h"

namespace {

using namespace std::string_view_literals;

struct MalformedScript {
  const char* name;
  std::string_view script;
  int line;                  // the line that the message names
  std::string_view message;  // a part of the message after "line N: "
};

void PrintTo(const MalformedScript& c, std::ostream* os) { *os << c.name; }

constexpr MalformedScript kMalformedScripts[] = {
    // Commands and their words.
    {"unknown_command", "start\nfrobnicate\nstop\n", 2,
     "unknown command \"frobnicate\""},
    {"command_in_capitals", "START\n", 1, "unknown command \"START\""},
    {"command_glued_to_xml", "push<iq/>\n", 1, "unknown command \"push<iq/>\""},
    {"line_after_comments", "# a comment\n\n   \t\nbogus\n", 4,
     "unknown command \"bogus\""},
    {"start_argument", "start now\n", 1,
     "\"start\" takes nothing or \"null\", not \"now\""},
    {"stop_argument", "start\nstop 1\n", 2,
     "\"stop\" takes nothing, not \"1\""},
    {"count_argument", "count all\n", 1,
     "\"count\" takes nothing, not \"all\""},
    {"eventmgr_nothing", "eventmgr\n", 1,
     "\"eventmgr\" takes \"on\" or \"off\", not \"\""},
    {"eventmgr_word", "eventmgr maybe\n", 1,
     "\"eventmgr\" takes \"on\" or \"off\", not \"maybe\""},

    // Numbers.
    {"mode_word", "mode admin\n", 1,
     "\"mode\" takes a decimal int, not \"admin\""},
    {"mode_plus_sign", "mode +1\n", 1,
     "\"mode\" takes a decimal int, not \"+1\""},
    {"mode_overflow", "mode 2147483648\n", 1,
     "\"mode\" takes a decimal int, not \"2147483648\""},
    {"deliver_no_code", "deliver <iq/>\n", 1,
     "\"deliver\" takes an event code (an unsigned 32-bit decimal number) "
     "before its XML, not \"<iq/>\""},
    {"deliver_negative_code", "deliver -1 <iq/>\n", 1,
     "before its XML, not \"-1\""},
    {"deliver_code_overflow", "deliver 4294967296 <iq/>\n", 1,
     "before its XML, not \"4294967296\""},
    {"handle_two_numbers", "handle 1 2\n", 1,
     "\"handle\" takes three unsigned 32-bit decimal numbers, not \"1 2\""},
    {"handle_four_numbers", "handle 1 2 3 4\n", 1,
     "decimal numbers, not \"1 2 3 4\""},
    {"handle_negative", "handle 1 -2 3\n", 1,
     "decimal numbers, not \"1 -2 3\""},

    // Texts after <<TAG.
    {"heredoc_without_tag", "push <<\n", 1,
     "\"<<\" must be followed by a tag, as in \"push <<END\""},
    {"heredoc_tag_with_blank", "push <<END NOW\n", 1,
     "the tag after \"<<\" cannot hold blanks: \"END NOW\""},
    // "END " is not "END": the text runs to the end of the input.
    {"heredoc_unclosed",
     "start\n"
     "push <<END\n"
     "<iq xmlns=\"jabber:client\" type=\"set\">\n"
     "  <pz xmlns=\"pz:queue\" act=\"hold\"/>\n"
     "</iq>\n"
     "END \n",
     2, "the text begun here has no closing line \"END\""},
    // The lines of a text count.
    {"line_after_heredoc",
     "start\n"
     "push <<END\n"
     "<iq xmlns=\"jabber:client\" type=\"set\">\n"
     "\n"
     "</iq>\n"
     "END\n"
     "bogus\n",
     7, "unknown command \"bogus\""},

    // TEXT: one JSON string literal or nothing.
    {"text_number", "cancel 42\n", 1,
     "\"cancel\" takes nothing or one JSON string literal, such as "
     "\"support\" with its quotes, but got: 42"},
    {"text_bare_word", "start\nrequest support\n", 2,
     "\"request\" takes nothing or one JSON string literal, such as "
     "\"support\" with its quotes, but got: support"},
    {"text_single_quotes", "request 'support'\n", 1, "but got: 'support'"},
    {"text_two_strings", "ack \"a\" \"b\"\n", 1,
     "\"ack\" takes nothing or one JSON string literal, such as \"support\" "
     "with its quotes, but got: \"a\" \"b\""},
    {"text_unterminated", "request \"support\n", 1, "but got: \"support"},
    {"text_invalid_utf8", "request \"\xFF\"\n", 1, "but got: \"\xFF\""},
    {"text_nul", "ack \"a\\u0000b\"\n", 1,
     "TEXT cannot hold U+0000: the plug-in receives a NUL-terminated string"},
    // A NUL byte or a byte-order mark, which a lenient JSON parser would
    // take for the end of the text or skip. The message shows them, and goes
    // on after a NUL.
    {"text_nul_byte_after_string", "request \"a\"\0junk\n"sv, 1,
     "but got: \"a\"<U+0000>junk"},
    {"text_nul_byte_in_string", "ack \"a\0b\"\n"sv, 1,
     "but got: \"a<U+0000>b\""},

    // wait CODE [KEY=TEXT ...], and the commands that take nothing.
    {"wait_nothing", "wait\n", 1,
     "\"wait\" takes an event code (an unsigned 32-bit decimal number), "
     "\"connected\" or \"disconnected\", not \"\""},
    {"wait_word", "wait added\n", 1, "or \"disconnected\", not \"added\""},
    {"wait_bare_word_field", "wait 1251 carol\n", 1,
     "\"wait\" takes KEY=TEXT after its code, not \"carol\""},
    {"wait_unknown_field", "wait 1251 count=\"1\"\n", 1,
     "\"wait 1251\" has no field \"count\""},
    {"wait_field_of_another_event", "wait connected client=\"a\"\n", 1,
     "\"wait connected\" has no field \"client\""},
    {"wait_field_twice", "wait 1251 name=\"a\" name=\"b\"\n", 1,
     "\"wait\" names the field \"name\" twice"},
    {"wait_text_bare", "wait 1251 client=carol\n", 1,
     "the TEXT of \"client\" must be one JSON string literal"},
    {"wait_text_unterminated", "wait 1250 name=\"position 1\n", 1,
     "the TEXT of \"name\" must be one JSON string literal"},
    {"wait_text_glued", "wait 1250 name=\"a\"b\n", 1,
     "the TEXT of \"name\" must be one JSON string literal"},
    {"list_argument", "list all\n", 1, "\"list\" takes nothing, not \"all\""},
    {"connect_argument", "connect now\n", 1,
     "\"connect\" takes nothing, not \"now\""},
    {"disconnect_argument", "disconnect 1\n", 1,
     "\"disconnect\" takes nothing, not \"1\""},
    {"text_byte_order_mark", "start\ncancel \xEF\xBB\xBF\"support\"\n", 2,
     "\"cancel\" takes nothing or one JSON string literal, such as "
     "\"support\" with its quotes, but got: <U+FEFF>\"support\""},
};

class MalformedScriptTest : public testing::TestWithParam<MalformedScript> {};

// The whole of a file written so far.
std::string ReadBack(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t read;
  while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, read);
  }
  return text;
}

TEST_P(MalformedScriptTest, EndsTheRunWithItsLineAndReason) {
  const MalformedScript& c = GetParam();
  // The working folder is this test's own (see CMakeLists.txt).
  std::FILE* out = std::fopen("malformed_scripts_test.out", "w+b");
  std::FILE* err = std::fopen("malformed_scripts_test.err", "w+b");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  std::istringstream in{std::string(c.script)};
  pzhostprogram::ProgramStreams streams;
  streams.in = &in;
  streams.out = out;
  streams.err = err;

  EXPECT_EQ(pzhostprogram::RunHostProgram({"-"}, streams),
            pzhostprogram::kExitBadInput);

  const std::string stderr_text = ReadBack(err);
  std::fclose(out);
  std::fclose(err);
  const std::string prefix = "line " + std::to_string(c.line) + ": ";
  std::vector<std::string> lines;
  std::istringstream split(stderr_text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << "standard error:\n" << stderr_text;
  EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0)
      << "standard error:\n"
      << stderr_text;
  EXPECT_NE(lines[0].find(c.message), std::string::npos)
      << "no \"" << c.message << "\" in standard error:\n"
      << stderr_text;
}

INSTANTIATE_TEST_SUITE_P(
    All, MalformedScriptTest, testing::ValuesIn(kMalformedScripts),
    [](const testing::TestParamInfo<MalformedScript>& param) {
      return std::string(param.param.name);
    });

}  // namespace
