/*
 * Runs chromedriver as a child process, opens one browser session over its HTTP interface and
 * turns page loads, scripts, console reads and screenshots into requests on that session. Every
 * request goes through Call, which reduces the reply to its "value" or to an error text. Start
 * goes from folder and port to driver, listening port and session, each step needing the earlier
 * ones. When a step fails, the half-built object is destroyed on return, and the destructor cleans
 * up whatever exists by then.
 */
#include "testing/web_browser.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/xmpp_server.h"

namespace pztest {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kDriver[] = "/usr/bin/chromedriver";

// base64 as WebDriver sends a screenshot.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each character adds 6 bits, and a byte is taken out as soon as 8 are there. For "TQ==", T is
  // 19 and Q is 16, so bits is 19 * 64 + 16 = 1232 with count 12; shifting right by 4 gives 77,
  // the letter M. The 4 bits left over are padding and are dropped.
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t value = kAlphabet.find(c);
    if (value == std::string::npos) continue;  // '=', line breaks
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace

bool WebBrowser::Available() {
  return access(kChromium, X_OK) == 0 && access(kDriver, X_OK) == 0;
}

std::unique_ptr<WebBrowser> WebBrowser::Start(std::string* error) {
  std::unique_ptr<WebBrowser> browser(new WebBrowser());
  browser->folder_ = MakeTempFolder("pzbrowser");
  browser->port_ = FreeLoopbackPort();
  if (browser->folder_.empty() || browser->port_ == 0) {
    *error = "no temp folder or free port for chromedriver";
    return nullptr;
  }
  ChildOptions options;
  options.stdout_path = browser->folder_ + "/chromedriver.log";
  if (!browser->driver_.Start(
          {kDriver, "--port=" + std::to_string(browser->port_)}, options,
          error)) {
    return nullptr;
  }
  // A started process is not yet a listening one. Without this wait the session request below
  // could be refused.
  if (!WaitForPort(browser->port_, std::chrono::seconds(20))) {
    *error =
        "chromedriver did not listen on port " + std::to_string(browser->port_);
    return nullptr;
  }
  // The profile lies in the temp folder, so each browser starts with an empty one that goes away
  // with the folder. goog:loggingPrefs makes the driver collect the console entries that
  // TakeConsoleErrors reads later.
  Json capabilities = {
      {"browserName", "chrome"},
      {"goog:chromeOptions",
       {{"binary", kChromium},
        {"args",
         {"--headless=new", "--no-sandbox", "--disable-gpu",
          "--disable-dev-shm-usage", "--window-size=1280,1000",
          "--user-data-dir=" + browser->folder_ + "/profile"}}}},
      {"goog:loggingPrefs", {{"browser", "ALL"}}}};
  std::optional<Json> session =
      browser->Call("POST", "/session",
                    {{"capabilities", {{"alwaysMatch", capabilities}}}}, error);
  // Call has already filled *error when it returns nothing, so only a reply without a session id
  // needs a text here.
  if (!session || !session->contains("sessionId")) {
    if (session) *error = "no session: " + session->dump();
    return nullptr;
  }
  browser->session_ = (*session)["sessionId"].get<std::string>();
  return browser;
}

WebBrowser::~WebBrowser() {
  // A session that cannot be ended is ended with its driver below.
  try {
    // session_ is still empty when Start failed before the session was made. The catch below is
    // needed because an exception that leaves a destructor ends the whole program.
    if (!session_.empty()) {
      std::string ignored;
      Call("DELETE", "/session/" + session_, nullptr, &ignored);
    }
  } catch (...) {
  }
  // SIGTERM to chromedriver's process group, the browser's processes with it.
  driver_.Terminate(std::chrono::seconds(5));
  // Last, because the driver's log and the browser's profile are in this folder and are in use
  // until the processes end.
  if (!folder_.empty()) RemoveFolder(folder_);
}

std::optional<WebBrowser::Json> WebBrowser::Call(const std::string& method,
                                                 const std::string& path,
                                                 const Json& body,
                                                 std::string* error) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(10);
  // Long, because the answer to a page load comes only once the page has loaded.
  client.set_read_timeout(60);
  httplib::Result result =
      method == "GET" ? client.Get(path.c_str())
      : method == "DELETE"
          ? client.Delete(path.c_str())
          : client.Post(path.c_str(), body.dump(), "application/json");
  if (!result) {
    *error = "chromedriver did not answer " + method + " " + path + ": " +
             httplib::to_string(result.error());
    return std::nullopt;
  }
  // With false as the third argument, text that is not JSON gives a discarded value instead of an
  // exception.
  Json reply = Json::parse(result->body, nullptr, false);
  if (reply.is_discarded() || !reply.contains("value")) {
    *error = "chromedriver answered " + method + " " + path + " with " +
             result->body.substr(0, 300);
    return std::nullopt;
  }
  // Checked after the body, because WebDriver puts the details of an error in "value" too, and
  // they go into the message.
  if (result->status != 200) {
    *error = method + " " + path + ": " + reply["value"].dump().substr(0, 500);
    return std::nullopt;
  }
  return reply["value"];
}

bool WebBrowser::Navigate(const std::string& url, std::string* error) {
  // A successful page load is answered with a null "value". That is still a filled optional, so
  // has_value tells success from failure where the content could not.
  return Call("POST", "/session/" + session_ + "/url", {{"url", url}}, error)
      .has_value();
}

std::optional<WebBrowser::Json> WebBrowser::Execute(const std::string& script) {
  std::string error;
  return Call("POST", "/session/" + session_ + "/execute/sync",
              {{"script", script}, {"args", Json::array()}}, &error);
}

std::vector<WebBrowser::Json> WebBrowser::TakeConsoleErrors() {
  std::string error;
  // chromedriver's own endpoint for the logs of goog:loggingPrefs.
  std::optional<Json> entries = Call("POST", "/session/" + session_ + "/se/log",
                                     {{"type", "browser"}}, &error);
  std::vector<Json> severe;
  // A failed read is returned as a SEVERE entry of its own, so a test that expects an empty list
  // fails instead of taking silence for a clean page.
  if (!entries || !entries->is_array()) {
    severe.push_back({{"level", "SEVERE"},
                      {"message", "cannot read the console: " + error},
                      {"source", "test"}});
    return severe;
  }
  for (const Json& entry : *entries) {
    if (entry.value("level", "") == "SEVERE") severe.push_back(entry);
  }
  return severe;
}

bool WebBrowser::Screenshot(const std::string& path, std::string* error) {
  std::optional<Json> png =
      Call("GET", "/session/" + session_ + "/screenshot", nullptr, error);
  if (!png || !png->is_string()) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << DecodeBase64(png->get<std::string>());
  if (!file.good()) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace pztest
