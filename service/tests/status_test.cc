// The status server's parts, fed by hand: the metrics text as Prometheus's
// own parser (Debian's python3-prometheus-client) reads it, the page's
// JSON, the board's bounds, and the server's token and health over real
// HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "service/status/metrics.h"
#include "service/status/status_board.h"
#include "service/status/status_page.h"
#include "service/status/status_server.h"

namespace pzservice {
namespace {

using Json = nlohmann::json;

// A fixed time instead of the clock. Tests pass times in as offsets from it, so the expected waits
// are exact.
constexpr Millis kStart = Millis{1'800'000'000'000};
constexpr char kOddChannel[] = "odd \"name\" \\ <b>&";

// A new folder under the system's temporary directory, removed with its contents when the object
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pzstatus_XXXXXX").string();
    // mkdtemp replaces the six X in the buffer itself, so it needs a writable string. The returned
    // pointer leads into `pattern`, and the assignment copies the text before that string is gone.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Gives the owner full rights to the folder again, since entries can't be removed from a
    // folder without write permission. Failures are swallowed because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The families that prometheus_client's parser reads from `text`:
// {name: {"type": ..., "samples": [[name, {labels}, value], ...]}}.
Json ParseWithPrometheus(const std::string& text) {
  TempDir dir;
  std::ofstream(dir.Path("metrics.txt")) << text;
  // The shell gets the Python program in single quotes, so the program itself may contain double
  // quotes only. Data goes through files in the temporary folder, which keeps odd label values out
  // of the command line.
  std::string command =
      "/usr/bin/python3 -c '"
      "import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out = {}\n"
      "for family in "
      "text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    out[family.name] = {\"type\": family.type, \"samples\": "
      "[[s.name, s.labels, s.value] for s in family.samples]}\n"
      "print(json.dumps(out))' " +
      dir.Path("metrics.txt") + " > " + dir.Path("families.json") + " 2> " +
      dir.Path("errors.txt");
  int status = std::system(command.c_str());
  std::stringstream families, errors;
  families << std::ifstream(dir.Path("families.json")).rdbuf();
  // Inserting an empty file sets the stream's fail bit. That does not matter here, as str() still
  // returns the empty text.
  errors << std::ifstream(dir.Path("errors.txt")).rdbuf();
  EXPECT_EQ(status, 0) << errors.str() << "\n" << text;
  // After a failed parse an empty object is returned, so callers report missing families instead
  // of ending in an exception from parsing half an output.
  if (status != 0) return Json::object();
  return Json::parse(families.str());
}

// The value of the sample `name` with exactly `labels` in `families`.
std::optional<double> Value(const Json& families, const std::string& family,
                            const std::string& name,
                            const std::map<std::string, std::string>& labels) {
  if (!families.contains(family)) return std::nullopt;
  for (const Json& sample : families[family]["samples"]) {
    // A copy, so the bound can be rewritten to the caller's spelling before the maps are compared.
    // std::stod also reads "+Inf", and infinity equals infinity, so the last bucket needs no
    // special case.
    auto read = sample[1].get<std::map<std::string, std::string>>();
    // A bucket's bound as a number: "1" and "1.0" are the same bucket.
    if (read.count("le") != 0 && labels.count("le") != 0 &&
        std::stod(read["le"]) == std::stod(labels.at("le"))) {
      read["le"] = labels.at("le");
    }
    // The label maps must be equal: a sample with one label more than asked for does not match.
    if (sample[0] == name && read == labels) {
      return sample[2].get<double>();
    }
  }
  return std::nullopt;
}

// Client and agent are filled in for each kind of event. That gives the tests names to look for
// when they check that none ends up in the metrics.
Event Make(Event::Kind kind, const std::string& channel,
           const std::string& detail = "", Millis waited_ms = 0) {
  Event event;
  event.kind = kind;
  event.channel = channel;
  event.client = "carol@example.com";
  event.agent = "alice@example.com";
  event.detail = detail;
  event.waited_ms = waited_ms;
  return event;
}

ChannelStatus Channel(const std::string& name, size_t waiting,
                      Millis oldest_joined, size_t online) {
  ChannelStatus channel;
  channel.name = name;
  channel.waiting = waiting;
  channel.max_waiting = 1000;
  channel.oldest_joined = oldest_joined;
  channel.agents = 2;
  channel.agent_resources_online = online;
  // One client is listed however large `waiting` is, so a count of 2 comes with a single entry.
  // The "<" in the nick has to come through the JSON unchanged.
  if (waiting > 0) {
    channel.first.push_back({"carol@example.com", "Carol <3", oldest_joined});
  }
  return channel;
}

// A board as a day of traffic leaves it: joins, leaves of each reason,
// acks of known waits, refusals and push errors, one of them of a
// condition no RFC defines, and a join to a channel that a reload added.
StatusBoard* FedBoard() {
  // Built on the first call, then shared by the tests and not deleted. Tests should do no more
  // than take a View of it: one more Record would change the counts that others expect.
  static StatusBoard* board = [] {
    // "added-channel" is not among the names given here, yet its join below must still be counted.
    auto* fed = new StatusBoard({"support", kOddChannel});
    fed->Record({Make(Event::Kind::kJoin, "support"),
                 Make(Event::Kind::kJoin, "support"),
                 Make(Event::Kind::kJoin, "support"),
                 Make(Event::Kind::kJoin, kOddChannel),
                 Make(Event::Kind::kJoin, "added-channel")},
                kStart);
    // The ack waits are 3000, 45,000 and 7,200,000 ms. They are chosen to land in different
    // histogram buckets, the last one beyond the 3600 s bound.
    fed->Record(
        {Make(Event::Kind::kLeave, "support", "cancel", 2000),
         Make(Event::Kind::kLeave, kOddChannel, "grace", 9000),
         Make(Event::Kind::kAck, "support", "", 3000),
         Make(Event::Kind::kAck, "support", "", 45'000),
         Make(Event::Kind::kAck, "support", "", Millis{2} * 3600 * 1000)},
        kStart + 1000);
    Event refusal = Make(Event::Kind::kRefusal, "", "item-not-found");
    refusal.request = "request";
    // Expected under the condition "other". Folding unknown conditions together keeps a remote
    // side from adding label values at will.
    Event odd_error = Make(Event::Kind::kPushError, "", "made-up-condition");
    fed->Record(
        {refusal, refusal,
         Make(Event::Kind::kPushError, "", "service-unavailable"), odd_error},
        kStart + 2000);
    // 0.3 ms lies between the bounds 0.00025 and 0.0005, so the first bucket stays at 0 and the
    // second counts 1. The null pointer means the commit had no error.
    fed->RecordCommit(0.0003, nullptr);
    fed->RecordCommit(0.02, nullptr);
    fed->SetConnected(true);
    // The update is at kStart + 10,000 and the oldest client joined at kStart - 90,000, so the
    // longest wait is 100,000 ms, exported as 100 seconds.
    fed->Update({Channel("support", 2, kStart - 90'000, 3),
                 Channel(kOddChannel, 0, 0, 0)},
                kStart + 10'000);
    return fed;
  }();
  return board;
}

// Goes from the board through RenderMetrics to a parser that is not the project's own, so a
// mistake in the format can't be hidden by a matching mistake in the test.
TEST(StatusMetricsTest, PrometheusReadsEveryFamilyAndValue) {
  std::string text = RenderMetrics(FedBoard()->View(false));
  Json families = ParseWithPrometheus(text);
  struct Case {
    const char* family;
    const char* type;
    const char* sample;
    std::map<std::string, std::string> labels;
    double value;
  };
  // The parser drops "_total" from a counter's family name but keeps it on the sample, hence the
  // two names per case. Values of 0, as for acks of the odd channel and commit failures, show that
  // a series is exported before its first event. For the ack waits, the bucket at 60 counts 3 s
  // and 45 s, the one at 3600 still holds 2, and "+Inf" adds the two hours.
  const Case cases[] = {
      {"pzqueue_component_connected",
       "gauge",
       "pzqueue_component_connected",
       {},
       1},
      {"pzqueue_waiting",
       "gauge",
       "pzqueue_waiting",
       {{"channel", "support"}},
       2},
      {"pzqueue_waiting",
       "gauge",
       "pzqueue_waiting",
       {{"channel", kOddChannel}},
       0},
      {"pzqueue_longest_wait_seconds",
       "gauge",
       "pzqueue_longest_wait_seconds",
       {{"channel", "support"}},
       100},
      {"pzqueue_agent_resources_online",
       "gauge",
       "pzqueue_agent_resources_online",
       {{"channel", "support"}},
       3},
      {"pzqueue_joins",
       "counter",
       "pzqueue_joins_total",
       {{"channel", "support"}},
       3},
      {"pzqueue_joins",
       "counter",
       "pzqueue_joins_total",
       {{"channel", kOddChannel}},
       1},
      {"pzqueue_joins",
       "counter",
       "pzqueue_joins_total",
       {{"channel", "added-channel"}},
       1},
      {"pzqueue_leaves",
       "counter",
       "pzqueue_leaves_total",
       {{"channel", "support"}, {"reason", "cancel"}},
       1},
      {"pzqueue_leaves",
       "counter",
       "pzqueue_leaves_total",
       {{"channel", kOddChannel}, {"reason", "grace"}},
       1},
      {"pzqueue_acks",
       "counter",
       "pzqueue_acks_total",
       {{"channel", "support"}},
       3},
      {"pzqueue_acks",
       "counter",
       "pzqueue_acks_total",
       {{"channel", kOddChannel}},
       0},
      {"pzqueue_refusals",
       "counter",
       "pzqueue_refusals_total",
       {{"request", "request"}, {"condition", "item-not-found"}},
       2},
      {"pzqueue_push_errors",
       "counter",
       "pzqueue_push_errors_total",
       {{"condition", "service-unavailable"}},
       1},
      {"pzqueue_push_errors",
       "counter",
       "pzqueue_push_errors_total",
       {{"condition", "other"}},
       1},
      // Cumulative buckets: 3 s, 45 s and two hours.
      {"pzqueue_ack_wait_seconds",
       "histogram",
       "pzqueue_ack_wait_seconds_bucket",
       {{"channel", "support"}, {"le", "1.0"}},
       0},
      {"pzqueue_ack_wait_seconds",
       "histogram",
       "pzqueue_ack_wait_seconds_bucket",
       {{"channel", "support"}, {"le", "5.0"}},
       1},
      {"pzqueue_ack_wait_seconds",
       "histogram",
       "pzqueue_ack_wait_seconds_bucket",
       {{"channel", "support"}, {"le", "60.0"}},
       2},
      {"pzqueue_ack_wait_seconds",
       "histogram",
       "pzqueue_ack_wait_seconds_bucket",
       {{"channel", "support"}, {"le", "3600.0"}},
       2},
      {"pzqueue_ack_wait_seconds",
       "histogram",
       "pzqueue_ack_wait_seconds_bucket",
       {{"channel", "support"}, {"le", "+Inf"}},
       3},
      {"pzqueue_ack_wait_seconds",
       "histogram",
       "pzqueue_ack_wait_seconds_count",
       {{"channel", "support"}},
       3},
      {"pzqueue_ack_wait_seconds",
       "histogram",
       "pzqueue_ack_wait_seconds_sum",
       {{"channel", "support"}},
       3 + 45 + 7200},
      {"pzqueue_commit_seconds",
       "histogram",
       "pzqueue_commit_seconds_bucket",
       {{"le", "0.00025"}},
       0},
      {"pzqueue_commit_seconds",
       "histogram",
       "pzqueue_commit_seconds_bucket",
       {{"le", "0.0005"}},
       1},
      {"pzqueue_commit_seconds",
       "histogram",
       "pzqueue_commit_seconds_bucket",
       {{"le", "+Inf"}},
       2},
      {"pzqueue_commit_seconds",
       "histogram",
       "pzqueue_commit_seconds_count",
       {},
       2},
      {"pzqueue_commit_failures",
       "counter",
       "pzqueue_commit_failures_total",
       {},
       0},
  };
  for (const Case& c : cases) {
    // Has to stop the test here: operator[] on a non-const Json would insert a null family under
    // the missing name.
    ASSERT_TRUE(families.contains(c.family)) << c.family << "\n" << text;
    EXPECT_EQ(families[c.family]["type"], c.type) << c.family;
    std::optional<double> value = Value(families, c.family, c.sample, c.labels);
    ASSERT_TRUE(value.has_value())
        << c.sample << " " << Json(c.labels).dump() << "\n"
        << families[c.family].dump();
    EXPECT_DOUBLE_EQ(*value, c.value) << c.sample << Json(c.labels).dump();
  }
  // No JID, nick or unknown condition is in the text.
  for (const char* absent : {"carol", "alice", "Carol", "made-up-condition"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

// Checks the escaping twice: as exact text for quote, backslash and newline, and as a round trip
// in which the parser must give back the original channel name. A raw newline would split the
// sample line in two.
TEST(StatusMetricsTest, LabelValuesAreEscaped) {
  EXPECT_EQ(EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  StatusBoard board({"line\nbreak"});
  board.Update({Channel("line\nbreak", 1, kStart, 0)}, kStart);
  Json families = ParseWithPrometheus(RenderMetrics(board.View(false)));
  EXPECT_EQ(Value(families, "pzqueue_waiting", "pzqueue_waiting",
                  {{"channel", "line\nbreak"}}),
            1.0);
}

TEST(StatusBoardTest, HistoryAndAcksStayBounded) {
  StatusBoard board({"support"});
  // Two hours and a half of ticks every 200 ms, with an ack every tick.
  Millis now = kStart;
  for (int tick = 0; tick < 45'000; ++tick, now += 200) {
    board.Record({Make(Event::Kind::kAck, "support", "", 1000)}, now);
    board.Update({Channel("support", 1, kStart, 1)}, now);
  }
  // After the loop `now` is one tick past the last recorded one, which is why the check of the
  // oldest point below subtracts 200.
  StatusView view = board.View(true);
  // The interval may fall differently at either end of the window, so one sample more or less is
  // accepted. The lower bound catches a board that drops too much.
  EXPECT_LE(view.history.size(),
            static_cast<size_t>(kHistoryLength / kSampleInterval) + 1);
  EXPECT_GE(view.history.size(),
            static_cast<size_t>(kHistoryLength / kSampleInterval) - 1);
  EXPECT_GE(view.history.front().time, now - 200 - kHistoryLength);
  EXPECT_LE(view.acks.size(), kMaxAckSamples);
  // The samples kept for the plot are capped, but the counter still has to include each of the
  // 45,000 acks.
  EXPECT_EQ(view.counters.at("support").acks, 45'000u);
  // View(false) leaves the history out; it is the form the metrics are rendered from.
  EXPECT_TRUE(board.View(false).history.empty());
}

TEST(StatusPageTest, JsonShowsClientsOnlyWhenAsked) {
  StatusView view = FedBoard()->View(true);
  // The same view is rendered both ways, so `show` alone decides whether the client appears.
  for (bool show : {false, true}) {
    std::string text = RenderStatusJson(view, show, "ok");
    Json status = Json::parse(text);
    // Two, although the board also counted a join for "added-channel": the channels listed are
    // those given to Update.
    ASSERT_EQ(status["channels"].size(), 2u);
    const Json& support = status["channels"][0];
    EXPECT_EQ(support["name"], "support");
    EXPECT_EQ(support["waiting"], 2);
    EXPECT_DOUBLE_EQ(support["longest_wait_seconds"].get<double>(), 100.0);
    EXPECT_EQ(support["agents_online"], 3);
    // Channel() sets no estimate, and that must come out as null, not as 0 minutes.
    EXPECT_TRUE(support["estimate_minutes"].is_null());
    EXPECT_EQ(support["joins"], 3);
    EXPECT_EQ(support["acks"], 3);
    EXPECT_EQ(status["health"], "ok");
    // Tests both directions in one line: the JID is present when `show` is true and absent when it
    // is false.
    EXPECT_EQ(text.find("carol@example.com") != std::string::npos, show);
    if (show) {
      EXPECT_EQ(support["first"][0]["name"], "Carol <3");
    }
    EXPECT_NE(status["plot"].get<std::string>().find("class=\"ack-point\""),
              std::string::npos);
  }
}

// The server itself, on a free loopback port.
class StatusServerTest : public ::testing::Test {
 protected:
  // Starts from a healthy state. The database is an empty file because the health check looks at
  // whether it can be written, and HealthSaysWhyNot changes its permissions.
  void SetUp() override {
    database_ = dir_.Path("queue.sqlite3");
    std::ofstream(database_) << "";
    board_.SetConnected(true);
    board_.Update({Channel("support", 0, 0, 1)}, kStart);
  }
  // The server keeps a pointer to board_. It is held by a local variable of the test, so it is
  // gone before the fixture's board is destroyed.
  std::unique_ptr<StatusServer> Serve(const std::string& token) {
    auto server = std::make_unique<StatusServer>(
        StatusServerOptions{"127.0.0.1", 0, token, false, database_}, &board_);
    std::string error;
    EXPECT_TRUE(server->Start(&error)) << error;
    return server;
  }
  static httplib::Result Get(const StatusServer& server,
                             const std::string& path,
                             const httplib::Headers& headers = {}) {
    std::string url = server.url();
    // url() ends in a slash, which httplib's client does not accept as part of the origin.
    httplib::Client client(url.substr(0, url.size() - 1));
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    return client.Get(path.c_str(), headers);
  }

  TempDir dir_;
  std::string database_;
  StatusBoard board_{{"support"}};
};

TEST_F(StatusServerTest, TokenIsRequiredOnEveryPathWhenSet) {
  const std::string token = "s3cret-token-value";
  std::unique_ptr<StatusServer> server = Serve(token);
  struct Case {
    const char* authorization;  // nullptr: no header
    int status;
  };
  // The near misses differ in one respect each: last character changed, text added after the right
  // token, scheme in lower case, another scheme. The lower-case "bearer" is refused as well, so
  // the scheme is compared exactly.
  const Case cases[] = {
      {nullptr, 401},
      {"Bearer wrong", 401},
      {"Bearer s3cret-token-valuf", 401},
      {"Bearer s3cret-token-value-and-more", 401},
      {"bearer s3cret-token-value", 401},
      {"Basic czNjcmV0LXRva2VuLXZhbHVl", 401},
      {"Bearer s3cret-token-value", 200},
  };
  for (const char* path : {"/", "/metrics", "/healthz", "/status.json",
                           "/status.js", "/favicon.ico", "/nothing"}) {
    for (const Case& c : cases) {
      httplib::Headers headers;
      if (c.authorization != nullptr) {
        headers.emplace("Authorization", c.authorization);
      }
      httplib::Result result = Get(*server, path, headers);
      ASSERT_TRUE(result) << path;
      // An unknown path answers 401 like the others without the token and 404 with it, so a caller
      // without the token can't find out which paths exist.
      int expected =
          c.status == 200 && std::string(path) == "/nothing" ? 404 : c.status;
      EXPECT_EQ(result->status, expected)
          << path << " " << (c.authorization ? c.authorization : "(none)");
      if (result->status == 401) {
        EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Bearer");
      }
      EXPECT_EQ(result->body.find(token), std::string::npos);
      // Holds for refusals and the 404 as well as for pages, so an answer is not kept by a cache.
      EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    }
  }
}

// The cases run in order against one server and one board, each starting from the state the one
// before left. A case that breaks something is followed by one that mends it, so they can't be
// reordered freely.
TEST_F(StatusServerTest, HealthSaysWhyNot) {
  std::unique_ptr<StatusServer> server = Serve("");
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"healthy", [] {}, 200, "ok\n"},
      {"disconnected", [&] { board_.SetConnected(false); }, 503,
       "component not connected\n"},
      {"connected again", [&] { board_.SetConnected(true); }, 200, "ok\n"},
      {"read-only file", [&] { chmod(database_.c_str(), 0400); }, 503,
       "database not writable: "},
      {"writable file", [&] { chmod(database_.c_str(), 0600); }, 200, "ok\n"},
      {"failed commit",
       [&] {
         // The string ends with this lambda, before /healthz is asked, so the board has to keep
         // the text and not the pointer.
         std::string error = "disk I/O error";
         board_.RecordCommit(0.001, &error);
       },
       503, "database not writable: the last commit failed: disk I/O error"},
      {"commit again", [&] { board_.RecordCommit(0.001, nullptr); }, 200,
       "ok\n"},
  };
  bool root = geteuid() == 0;
  for (const Case& c : cases) {
    c.make();
    httplib::Result result = Get(*server, "/healthz");
    ASSERT_TRUE(result) << c.name;
    // root may write a read-only file.
    if (root && std::string(c.name) == "read-only file") continue;
    EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
    // Compared as a prefix, because the reason for an unwritable file continues with text that the
    // test does not fix.
    EXPECT_EQ(result->body.rfind(c.body, 0), 0u)
        << c.name << ": " << result->body;
  }
}

TEST_F(StatusServerTest, ABoundPortIsRefusedWithTheAddress) {
  std::unique_ptr<StatusServer> first = Serve("");
  std::string url = first->url();
  uint16_t port =
      static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // Asks for the port that `first` is still holding, so Start must fail.
  StatusServer second({"127.0.0.1", port, "", false, database_}, &board_);
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find(url), std::string::npos) << error;
  // The message has to name the setting to change as well as the address that is in use.
  EXPECT_NE(error.find("http.listen"), std::string::npos) << error;
}

}  // namespace
}  // namespace pzservice
