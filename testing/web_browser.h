// A real browser for the tests: Debian's headless Chromium driven through
// chromedriver, a child process on a free loopback port, spoken to with the
// W3C WebDriver protocol.
//
//   std::unique_ptr<WebBrowser> browser = WebBrowser::Start(&error);
//   browser->Navigate("http://127.0.0.1:PORT/", &error);
//   std::optional<Json> rows = browser->Execute("return ...;");
//   std::vector<Json> errors = browser->TakeConsoleErrors();
//   browser->Screenshot(path, &error);
//
// The destructor ends the session, then stops chromedriver's process group
// (the browser's processes are in it) and removes the profile folder.
//
// Thread safety: one thread, which outlives the browser (see ChildProcess).
#ifndef PZQUEUE_TESTING_WEB_BROWSER_H_
#define PZQUEUE_TESTING_WEB_BROWSER_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace pztest {

class WebBrowser {
 public:
  using Json = nlohmann::json;

  // True when /usr/bin/chromium and /usr/bin/chromedriver are installed.
  static bool Available();
  // A session of a fresh headless browser, 1280x1000; null with *error.
  static std::unique_ptr<WebBrowser> Start(std::string* error);
  ~WebBrowser();
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  // Loads `url` and waits for its load event.
  bool Navigate(const std::string& url, std::string* error);
  // Runs `script` (a function body) in the page; its return value, or
  // nothing when the script threw or the driver did not answer.
  std::optional<Json> Execute(const std::string& script);
  // The browser's console entries of level SEVERE since the last call
  // (script errors, console.error, failed loads such as a 404): objects
  // with "level", "message" and "source".
  std::vector<Json> TakeConsoleErrors();
  // Writes a PNG of the viewport to `path`.
  bool Screenshot(const std::string& path, std::string* error);

 private:
  WebBrowser() = default;
  std::optional<Json> Call(const std::string& method, const std::string& path,
                           const Json& body, std::string* error);

  ChildProcess driver_;
  uint16_t port_ = 0;
  std::string folder_;
  std::string session_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_WEB_BROWSER_H_
