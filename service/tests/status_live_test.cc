// The status server of the built pzqueue-service, live: the service
// connected to a server of the test's own (Prosody or ejabberd), customers
// and an agent as TLS clients, and what /healthz, /metrics and the page in
// a real headless Chromium say as they join, get acked and leave.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/service_program.h"
#include "testing/service_test_support.h"
#include "testing/web_browser.h"
#include "testing/xmpp_server.h"
#include "testing/xmpp_test_client.h"
#include "wire/stanza.h"

namespace {

using pzconnection::IqOutcome;
using pzconnection::IqReply;
using pztest::XmppTestClient;
using pzwire::Stanza;
using Json = nlohmann::json;

constexpr char kService[] = "queue.pzqueue.test";
// SetUp writes this to the token file. The cases of TokenIsRequiredWhenConfigured spell it out
// again, so a change here must be made there too.
constexpr char kToken[] = "the-status-token-7f3a";
// A channel name that would be markup if the page took it as HTML.
constexpr char kMarkupChannel[] = "<b id=\"bold\">vip</b> & co";

// Polls `done` every 100 ms for at most `timeout`.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = pztest::kLiveWait) {
  // The steady clock keeps the wait unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The deadline is looked at after `done` has failed, so `done` runs at least once. A slow
    // `done` can carry the wait past `timeout`.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The value of the sample line "NAME{LABELS} VALUE" (or "NAME VALUE") in
// the text of /metrics.
std::optional<double> Metric(const std::string& text,
                             const std::string& sample) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The match is anchored at the start of the line, and the added space ends the name:
    // "pzqueue_waiting" does not match a line that starts "pzqueue_waiting{channel=". Comment
    // lines start with "#" and so don't match a sample name either.
    if (line.rfind(sample + " ", 0) == 0) {
      return std::stod(line.substr(sample.size() + 1));
    }
  }
  // A missing sample stays distinct from one of value 0, so comparing the result with a number
  // fails when the line is absent.
  return std::nullopt;
}

// Gives each test its own XMPP server and folder. SetUp leaves the service unstarted because the
// tests differ in their http settings; a test calls StartService before Get, HealthIs or MetricIs,
// since these need url_.
class StatusLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves server_ null. GoogleTest still runs TearDown after it, so StopCleanly is
    // also reached when no service was started.
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    pztest::ServerOptions options;
    // Online builds the same password from the user name, so the "-pw" rule must stay equal in
    // both places.
    for (const char* user : {"alice", "carol", "dave"}) {
      options.accounts.push_back({user, std::string(user) + "-pw"});
    }
    std::string error;
    server_ = pztest::StartServer(options, &error);
    ASSERT_NE(server_, nullptr) << error;
    dir_ = server_->folder();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a program reads it.
    std::ofstream(dir_ + "/component.secret")
        << server_->component_secret() << "\n";
    std::ofstream(dir_ + "/status.token") << kToken << "\n";
  }

  void TearDown() override {
    std::string why;
    EXPECT_TRUE(service_.StopCleanly(std::chrono::seconds(10), &why)) << why;
  }

  // Only the http part varies between tests. Each call overwrites the same service.json, which
  // lets one test run several configurations in turn.
  std::string WriteConfig(const Json& http) {
    Json config = {{"component",
                    {{"jid", kService},
                     {"host", "127.0.0.1"},
                     {"port", server_->component_port(kService)},
                     {"secret_file", "component.secret"}}},
                   {"database", "queue.sqlite3"},
                   {"position_update_seconds", 1},
                   {"channels",
                    {{"support", {{"agents", {"alice@pzqueue.test"}}}},
                     {kMarkupChannel, {{"agents", {"alice@pzqueue.test"}}}}}},
                   {"http", http}};
    std::string path = dir_ + "/service.json";
    std::ofstream(path) << config.dump(2) << "\n";
    return path;
  }

  // Starts the service and reads the address of its status page from its
  // log.
  void StartService(const Json& http) {
    std::string path = WriteConfig(http);
    std::string error;
    ASSERT_TRUE(service_.Start({PZQUEUE_SERVICE_PROGRAM, "--config", path}, {},
                               dir_ + "/service.log", &error))
        << error;
    const std::string told = "info: status page at ";
    ASSERT_TRUE(Eventually([&] {
      std::string log = service_.Log();
      size_t at = log.find(told);
      if (at == std::string::npos) return false;
      size_t end = log.find('\n', at);
      // The program may be in the middle of writing the line. Without its newline the address
      // could be cut short, so the poll goes on.
      if (end == std::string::npos) return false;
      url_ = log.substr(at + told.size(), end - at - told.size());
      return true;
    })) << service_.Log();
    ASSERT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u) << url_;
    // Get cuts off exactly one character to obtain the origin, which is right only if the address
    // ends in a slash.
    ASSERT_EQ(url_.back(), '/') << url_;
  }

  httplib::Result Get(const std::string& path,
                      const httplib::Headers& headers = {}) const {
    // httplib wants scheme, host and port without a path, so the final slash goes. A new client
    // per call means no connection is carried over from one check to the next.
    httplib::Client client(url_.substr(0, url_.size() - 1));
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get(path.c_str(), headers);
  }

  // Waits until /healthz answers `status`; the last body in *body.
  bool HealthIs(int status, std::string* body) const {
    return Eventually([&] {
      httplib::Result result = Get("/healthz");
      // No HTTP answer counts as "not yet" and polling continues. *body then keeps the text of the
      // last answer, which is what a failed expectation prints.
      if (!result) return false;
      *body = result->body;
      return result->status == status;
    });
  }

  // Waits until the sample of /metrics has `value`.
  bool MetricIs(const std::string& sample, double value, std::string* last) {
    return Eventually([&] {
      httplib::Result result = Get("/metrics");
      if (!result || result->status != 200) return false;
      *last = result->body;
      std::optional<double> read = Metric(result->body, sample);
      // Exact comparison of doubles works because the awaited values are small whole numbers.
      return read.has_value() && *read == value;
    });
  }

  // A client of `user` with directed presence to the service.
  std::unique_ptr<XmppTestClient> Online(const std::string& user) {
    auto client =
        XmppTestClient::ForAccount(*server_, user, user + "-pw", "pc");
    client->AnswerIqs(true);
    client->AnswerPings(true);
    EXPECT_TRUE(client->WaitConnected()) << server_->LogTail();
    Stanza presence("presence");
    // With a "to" the presence goes to the service and is not broadcast to a roster. It is what
    // makes an agent count as online.
    presence.SetAttribute("to", kService);
    EXPECT_TRUE(client->connection().Send(presence));
    return client;
  }

  // Hands the reply back unchecked, so that tests can also expect a refusal. Request and Ack are
  // the forms that demand a result.
  static IqReply Queue(
      XmppTestClient& client, const std::string& type,
      const std::vector<std::pair<std::string, std::string>>& params) {
    return client.SendIqAndWait(pztest::QueueIqTo(kService, type, params));
  }
  static void Request(XmppTestClient& client, const std::string& channel) {
    EXPECT_EQ(Queue(client, "get", {{"act", "request"}, {"channel", channel}})
                  .outcome,
              IqOutcome::kResult);
  }
  static void Ack(XmppTestClient& agent, const std::string& client) {
    EXPECT_EQ(Queue(agent, "set", {{"act", "ack"}, {"client", client}}).outcome,
              IqOutcome::kResult);
  }

  // Members are destroyed in reverse order: the service program goes first, and the server whose
  // folder and component port it uses goes last.
  std::unique_ptr<pztest::XmppServer> server_;
  std::string dir_;
  pztest::ServiceProgram service_;
  std::string url_;
};

// Port 0 lets the system pick a free port, so tests can run side by side.
const Json kLoopback = {{"listen", "127.0.0.1:0"}};

// Takes one service process through down, up and down again. The changes reach it over the network
// at some later time, so each step polls for the new state before the body is compared.
TEST_F(StatusLiveTest, HealthFollowsTheComponentsConnection) {
  // Before the service can connect: not healthy.
  ASSERT_TRUE(server_->Stop()) << server_->LogTail();
  StartService(kLoopback);
  std::string body;
  EXPECT_TRUE(HealthIs(503, &body)) << body;
  EXPECT_EQ(body, "component not connected\n");
  std::string metrics;
  EXPECT_TRUE(MetricIs("pzqueue_component_connected", 0, &metrics));

  std::string error;
  // The service is not restarted and its configuration is not rewritten, so health can return only
  // if the program connects again by itself.
  ASSERT_TRUE(server_->StartAgain(&error)) << error;
  EXPECT_TRUE(HealthIs(200, &body)) << body << "\n" << service_.Log();
  EXPECT_EQ(body, "ok\n");
  EXPECT_TRUE(MetricIs("pzqueue_component_connected", 1, &metrics));

  ASSERT_TRUE(server_->Stop()) << server_->LogTail();
  EXPECT_TRUE(HealthIs(503, &body)) << body;
  EXPECT_EQ(body, "component not connected\n");
  EXPECT_TRUE(MetricIs("pzqueue_component_connected", 0, &metrics));
}

TEST_F(StatusLiveTest, MetricsFollowJoinsAcksAndLeaves) {
  StartService(kLoopback);
  std::string body, metrics;
  // The clients come after this wait because presence sent to a component that is not connected
  // would not reach it.
  ASSERT_TRUE(HealthIs(200, &body)) << body << "\n" << service_.Log();
  auto alice = Online("alice");
  auto carol = Online("carol");
  auto dave = Online("dave");
  // Presence gets no reply, so the gauge is the sign that alice has been seen as an agent.
  EXPECT_TRUE(MetricIs(R"(pzqueue_agent_resources_online{channel="support"})",
                       1, &metrics))
      << metrics;
  Request(*carol, "support");
  Request(*dave, "support");
  // Once both customers show as waiting, the join counter is read from the same text and needs no
  // second wait.
  EXPECT_TRUE(MetricIs(R"(pzqueue_waiting{channel="support"})", 2, &metrics))
      << metrics;
  EXPECT_EQ(Metric(metrics, R"(pzqueue_joins_total{channel="support"})"), 2);

  Ack(*alice, "carol@pzqueue.test");
  // Waiting falls from 2 to 1 when the ack is recorded. The ack counter and the histogram are then
  // read from that text; the "+Inf" bucket holds each observation, so it equals the count.
  EXPECT_TRUE(MetricIs(R"(pzqueue_waiting{channel="support"})", 1, &metrics))
      << metrics;
  EXPECT_EQ(Metric(metrics, R"(pzqueue_acks_total{channel="support"})"), 1);
  EXPECT_EQ(
      Metric(metrics, R"(pzqueue_ack_wait_seconds_count{channel="support"})"),
      1);
  EXPECT_EQ(
      Metric(metrics,
             R"(pzqueue_ack_wait_seconds_bucket{channel="support",le="+Inf"})"),
      1);

  EXPECT_EQ(
      Queue(*dave, "set", {{"act", "cancel"}, {"channel", "support"}}).outcome,
      IqOutcome::kResult);
  // An unknown channel is refused. The refusal is counted by request and condition and carries no
  // channel label, so a made-up channel name does not become a label value.
  EXPECT_EQ(
      Queue(*dave, "get", {{"act", "request"}, {"channel", "nowhere"}}).outcome,
      IqOutcome::kError);
  EXPECT_TRUE(
      MetricIs(R"(pzqueue_leaves_total{channel="support",reason="cancel"})", 1,
               &metrics))
      << metrics;
  EXPECT_TRUE(MetricIs(
      R"(pzqueue_refusals_total{request="request",condition="item-not-found"})",
      1, &metrics))
      << metrics;
  // Carol left by the ack and dave by the cancel, which empties the channel.
  EXPECT_TRUE(MetricIs(R"(pzqueue_waiting{channel="support"})", 0, &metrics));
  // Two joins, an ack and a cancel were accepted by now. The check is a lower bound because the
  // exact number of commits is not what is tested.
  EXPECT_GE(Metric(metrics, "pzqueue_commit_seconds_count").value_or(0), 3);
  // No JID in the metrics, nor, without show_clients, in the page's data.
  EXPECT_EQ(metrics.find("@pzqueue.test"), std::string::npos) << metrics;
  // Someone must be waiting while /status.json is read. With an empty queue there would be no JID
  // to hide, and the check below would pass without showing anything.
  Request(*dave, "support");
  EXPECT_TRUE(MetricIs(R"(pzqueue_waiting{channel="support"})", 1, &metrics));
  httplib::Result status = Get("/status.json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body.find("@pzqueue.test"), std::string::npos)
      << status->body;
}

TEST_F(StatusLiveTest, TokenIsRequiredWhenConfigured) {
  StartService({{"listen", "127.0.0.1:0"}, {"token_file", "status.token"}});
  struct Case {
    const char* authorization;  // nullptr: none
    int status;
  };
  // The third case is the right token without its last character, which a comparison by prefix
  // would let through.
  const Case cases[] = {
      {nullptr, 401},
      {"Bearer not-the-token", 401},
      {"Bearer the-status-token-7f3", 401},
      {"Bearer the-status-token-7f3a", 200},
  };
  // /healthz is left out: its status also depends on the component's connection, and this test
  // does not wait for that.
  for (const char* path : {"/metrics", "/", "/status.json"}) {
    for (const Case& c : cases) {
      httplib::Headers headers;
      if (c.authorization != nullptr) {
        headers.emplace("Authorization", c.authorization);
      }
      httplib::Result result = Get(path, headers);
      ASSERT_TRUE(result) << path;
      EXPECT_EQ(result->status, c.status)
          << path << " " << (c.authorization ? c.authorization : "(none)");
      if (c.status == 401) {
        EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Bearer");
      }
    }
  }
  // Searched after both refused and accepted requests, so it covers what the program logs for
  // either.
  EXPECT_EQ(service_.Log().find(kToken), std::string::npos) << service_.Log();
}

// The program refuses, before it starts anything, an address beyond
// loopback without a token, and a port that is taken.
TEST_F(StatusLiveTest, RefusesWhatItCannotServeSafely) {
  struct Case {
    Json http;
    std::vector<std::string> extra;  // after --config FILE
    int status;
    const char* says;
  };
  // A port in use: this test's own listener.
  httplib::Server taken;
  int port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const Case cases[] = {
      {{{"listen", "0.0.0.0:8080"}}, {"--check"}, 2, "http.token_file"},
      {{{"listen", "[::]:8080"}}, {}, 2, "http.token_file"},
      {{{"listen", "127.0.0.1:" + std::to_string(port)}},
       {},
       1,
       "cannot listen on http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    std::string path = WriteConfig(c.http);
    std::vector<std::string> argv = {PZQUEUE_SERVICE_PROGRAM, "--config", path};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    // A program of its own instead of service_, because these runs are expected to end by
    // themselves and not by StopCleanly.
    pztest::ServiceProgram program;
    const std::string log_path = dir_ + "/refused.log";
    // Drops the log of the case before, whose text could otherwise satisfy the search in this one.
    std::remove(log_path.c_str());
    std::string error;
    ASSERT_TRUE(program.Start(argv, {}, log_path, &error)) << error;
    std::optional<pztest::ChildExit> exit =
        program.process().Wait(std::chrono::seconds(20));
    // A program that accepted the configuration would keep running, and the wait would end without
    // an exit.
    ASSERT_TRUE(exit.has_value()) << c.http.dump();
    EXPECT_TRUE(exit->exited && exit->code == c.status)
        << c.http.dump() << ": " << exit->code;
    const std::string log = program.Log();
    EXPECT_NE(log.find(c.says), std::string::npos)
        << c.http.dump() << ": " << log;
  }
}

// The page in a real browser: no console errors, its numbers follow the
// queue without a reload, the plot has points, channel names are text.
TEST_F(StatusLiveTest, PageInABrowserFollowsTheQueue) {
  if (!pztest::WebBrowser::Available()) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed";
  }
  // show_clients is needed for the check of #clients, which looks for carol's JID.
  StartService({{"listen", "127.0.0.1:0"}, {"show_clients", true}});
  std::string body;
  ASSERT_TRUE(HealthIs(200, &body)) << body << "\n" << service_.Log();
  auto alice = Online("alice");
  auto carol = Online("carol");
  auto dave = Online("dave");
  // Carol joins before the page is opened, so the first numbers checked are those the page starts
  // with. Dave's join later tests the updates.
  Request(*carol, "support");

  std::string error;
  std::unique_ptr<pztest::WebBrowser> browser =
      pztest::WebBrowser::Start(&error);
  ASSERT_NE(browser, nullptr) << error;
  ASSERT_TRUE(browser->Navigate(url_, &error)) << error;

  // Dumping the selector as JSON gives a quoted and escaped JavaScript string, so the quotes in
  // tr[data-channel="support"] survive. A missing element reads as "", which lets a poll go on
  // until the page has drawn it.
  auto text = [&](const std::string& selector) -> std::string {
    std::optional<Json> value = browser->Execute(
        "const e = document.querySelector(" + Json(selector).dump() +
        "); return e ? e.textContent : null;");
    return value && value->is_string() ? value->get<std::string>() : "";
  };
  auto support = [&](const char* column) {
    return text("tr[data-channel=\"support\"] td." + std::string(column));
  };
  auto in_browser = [&](const std::function<bool()>& done) {
    return Eventually(done, std::chrono::seconds(20));
  };
  EXPECT_TRUE(in_browser([&] { return support("waiting") == "1"; }))
      << support("waiting");
  // One agent is configured for the channel, and alice is online.
  EXPECT_EQ(support("agents"), "1 of 1");
  EXPECT_EQ(support("estimate"), "no estimate yet");
  EXPECT_NE(text("#clients").find("carol@pzqueue.test"), std::string::npos);

  // The same page, without a reload, as the queue changes.
  ASSERT_TRUE(browser->Execute("window.notReloaded = true; return true;"));
  Request(*dave, "support");
  EXPECT_TRUE(in_browser([&] { return support("waiting") == "2"; }));
  EXPECT_TRUE(in_browser([&] { return text("#total-waiting") == "2"; }));
  Ack(*alice, "carol@pzqueue.test");
  // The three values are awaited together, as the page may be read between two updates. Waiting
  // goes from 2 to 1 because dave is still in the queue.
  EXPECT_TRUE(in_browser([&] {
    return support("waiting") == "1" && support("acks") == "1" &&
           text("#total-acks") == "1";
  })) << support("waiting")
      << " " << support("acks");
  std::optional<Json> same_page =
      browser->Execute("return window.notReloaded;");
  EXPECT_TRUE(same_page && *same_page == true);

  // The channel whose name is markup is shown as text.
  std::optional<Json> markup = browser->Execute(
      "const row = [...document.querySelectorAll('#channels tbody tr')]"
      ".find(r => r.dataset.channel === " +
      Json(kMarkupChannel).dump() +
      "); return row ? [row.querySelector('td.name').textContent, "
      "document.getElementById('bold') === null] : null;");
  // The script answers null when no row has that channel name, which fails here before the
  // elements are indexed. Rows are compared through dataset.channel, so the name needs no escaping
  // for a CSS selector.
  ASSERT_TRUE(markup && markup->is_array()) << (markup ? markup->dump() : "");
  EXPECT_EQ((*markup)[0], kMarkupChannel);
  // An element with the id "bold" would exist if the browser had parsed the channel name as HTML.
  EXPECT_EQ((*markup)[1], true);

  // The plot has points: the waiting and the longest wait, and the ack.
  std::optional<Json> points = browser->Execute(
      "return ['waiting-point', 'longest-point', 'ack-point'].map(c => "
      "document.querySelectorAll('#plot svg circle.' + c).length);");
  ASSERT_TRUE(points && points->is_array());
  for (size_t i = 0; i < points->size(); ++i) {
    EXPECT_GE((*points)[i].get<int>(), 1) << i << ": " << points->dump();
  }

  // Taken after the joins, the ack and the scripts, so errors from the page's updates are included
  // as well as those from loading.
  std::vector<Json> errors = browser->TakeConsoleErrors();
  EXPECT_TRUE(errors.empty()) << Json(errors).dump(2);

  std::filesystem::create_directories(PZQUEUE_ARTIFACTS_DIR);
  std::string shot = std::string(PZQUEUE_ARTIFACTS_DIR) + "/status-page.png";
  EXPECT_TRUE(browser->Screenshot(shot, &error)) << error;
  std::printf("status page screenshot: %s\n", shot.c_str());
}

}  // namespace
