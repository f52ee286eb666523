/*
 * Turns the service's JSON config file into a ServiceConfig and tells two loaded configs apart
 * when the file is read again. LoadConfig reads and parses the file, then Parse hands each section
 * to its own function; a failed check throws a Fault, which LoadConfig turns into one error text
 * and a false result. Relative paths are taken from the config file's folder, and secret files are
 * read during the load, so a missing one fails the load. The caller's config is assigned only
 * after the whole file has passed. KeysNeedingRestart and DescribeReload then split the
 * differences between two configs: the first names connection, database and HTTP keys, the second
 * describes the queue logic's settings.
 */
#include "service/config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "platform/program_io.h"
#include "wire/jid.h"

namespace pzservice {
namespace {

using Json = nlohmann::json;

// The limits on times are in seconds, as the keys are written, and are checked before the value is
// multiplied by 1000. The largest, 365 days, is 31,536,000 seconds or 31,536,000,000 milliseconds:
// too much for 32 bits, but far from overflowing int64_t.
constexpr int64_t kMaxGraceSeconds = 365LL * 24 * 3600;
constexpr int64_t kMaxPositionUpdateSeconds = 3600;
constexpr int64_t kMaxLivenessSeconds = 3600;
constexpr int64_t kMaxLeaseSeconds = 3600;
constexpr int64_t kMaxWaitingLimit = int64_t{10} * 1000 * 1000;
constexpr double kMaxRate = 1e6;
// Applies to the whole file as read, a trailing line end included: 65,536 bytes pass, one more
// fails.
constexpr size_t kMaxSecretBytes = size_t{64} * 1024;

// A config error: the key it concerns and what is wrong.
struct Fault {
  // The dotted path as the user would look it up, such as component.port or
  // channels.sales.agents[2]. LoadConfig puts it in front of the explanation, so the latter need
  // not name the key again.
  std::string key;
  std::string what;
};

// Gives a JSON string literal, quotation marks included. Quotes and control characters inside the
// text come out escaped, so a quoted path or key cannot break up the message that holds it.
std::string Quote(const std::string& text) { return Json(text).dump(); }

// Checks that `object` (at `where`) has only keys from `allowed`.
void CheckKeys(const Json& object, const std::string& where,
               std::initializer_list<const char*> allowed) {
  // An unknown key is an error rather than ignored, so a misspelt optional key cannot silently
  // leave its default in force. A new key must therefore be added to the allowed list of its
  // section as well as to the code that reads it.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    if (!known) {
      // At the top level the path is empty and the key stands alone, as in foo; inside a section
      // it becomes rate_limit.foo.
      std::string full = where;
      if (!full.empty()) full += ".";
      full += key;
      throw Fault{full, "unknown key"};
    }
  }
}

// The key must be present: at() throws the JSON library's own exception for a missing one, and
// LoadConfig catches only Fault around Parse. Callers therefore test contains, or rely on Parse's
// check for required keys, first. The returned reference points into the parent and lives as long
// as it does.
const Json& Object(const Json& parent, const std::string& where,
                   const char* key) {
  const Json& value = parent.at(key);
  if (!value.is_object()) throw Fault{where, "expected an object"};
  return value;
}

std::string Text(const Json& value, const std::string& where) {
  if (!value.is_string()) throw Fault{where, "expected a string"};
  std::string text = value.get<std::string>();
  for (char c : text) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative there and be taken for control characters. Tab, line feed and NUL are all refused,
    // so a later c_str() call sees the whole text.
    if (static_cast<unsigned char>(c) < 0x20) {
      throw Fault{where, "holds a control character"};
    }
  }
  return text;
}

std::string NonEmptyText(const Json& value, const std::string& where) {
  std::string text = Text(value, where);
  if (text.empty()) throw Fault{where, "must not be empty"};
  return text;
}

int64_t Integer(const Json& value, const std::string& where, int64_t low,
                int64_t high) {
  // A number written with a fraction or an exponent, such as 5.0, is stored as floating point and
  // is refused here, even when its value is whole.
  if (!value.is_number_integer()) throw Fault{where, "expected an integer"};
  bool in_range;
  int64_t number = 0;
  // The JSON parser stores non-negative integers as unsigned and negative ones as signed. The
  // unsigned value is compared with the upper limit before it is converted, since
  // 18446744073709551615 would not fit int64_t; it fails the test and the number stays 0. The
  // upper limit itself must not be negative, because it is cast to unsigned.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    in_range = u <= static_cast<uint64_t>(high);
    number = in_range ? static_cast<int64_t>(u) : 0;
    in_range = in_range && number >= low;
  } else {
    number = value.get<int64_t>();
    in_range = number >= low && number <= high;
  }
  if (!in_range) {
    throw Fault{where, "must be from " + std::to_string(low) + " to " +
                           std::to_string(high)};
  }
  return number;
}

double Number(const Json& value, const std::string& where, double low,
              double high) {
  if (!value.is_number()) throw Fault{where, "expected a number"};
  double number = value.get<double>();
  // Both limits are inclusive. Unlike Integer, this accepts whole numbers as well as fractions.
  if (!std::isfinite(number) || number < low || number > high) {
    std::ostringstream range;
    range << "must be from " << low << " to " << high;
    throw Fault{where, range.str()};
  }
  return number;
}

std::string Resolve(const std::filesystem::path& base,
                    const std::string& path) {
  std::filesystem::path p(path);
  // With the config in /etc/pz, the path ../data/q.db becomes /etc/data/q.db. An absolute path is
  // returned as written, without being normalised.
  return p.is_absolute() ? p.string() : (base / p).lexically_normal().string();
}

// Reads the secret; the error never holds any of the file's bytes.
Secret ReadSecret(const std::string& path, const std::string& where) {
  std::error_code code;
  // Opening a folder for reading can succeed on Linux and fail only at the first read, so folders
  // are told apart beforehand. The error_code form does not throw; for a path that does not exist
  // it returns false, and the open below reports the reason.
  if (std::filesystem::is_directory(path, code)) {
    throw Fault{where, "cannot read " + Quote(path) + ": is a folder"};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Taken before the message is built, because the calls that build it may change errno.
    int open_error = errno;
    throw Fault{where, "cannot read " + Quote(path) + ": " +
                           pzplatform::ErrorText(open_error)};
  }
  std::string text;
  char buffer[4096];
  // The last, partly filled read sets the stream's fail state but still delivers bytes, which
  // gcount reports; without that second test the end of the file would be lost. The next read
  // delivers nothing and ends the loop.
  while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
    // Checked after each block, so a huge file or an endless device is given up at most one
    // 4096-byte block beyond the limit.
    if (text.size() > kMaxSecretBytes) {
      throw Fault{where, "secret file " + Quote(path) + " is too large"};
    }
  }
  if (file.bad()) {
    throw Fault{where, "cannot read " + Quote(path)};
  }
  // Removes one line end, as editors and echo add it. The order matters: for abc followed by CR LF
  // the LF must go first to bring the CR to the end. Further line ends and blanks stay part of the
  // secret, and a file with nothing but a line end counts as empty.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    throw Fault{where, "secret file " + Quote(path) + " is empty"};
  }
  // The server snippets in deploy/ ship this marker where the secret goes;
  // a secret that anyone can read there is none.
  if (text.find("CHANGE-ME") != std::string::npos) {
    throw Fault{where, "secret file " + Quote(path) +
                           " holds the placeholder of the shipped examples: "
                           "make a secret (openssl rand -hex 32) and give it "
                           "to the server too"};
  }
  return Secret(std::move(text));
}

// "component": the service's JID, where the server listens, and the
// shared secret, read now.
void ParseComponent(const Json& root, const std::filesystem::path& base,
                    ServiceConfig* config) {
  const Json& component = Object(root, "component", "component");
  CheckKeys(component, "component", {"jid", "host", "port", "secret_file"});
  for (const char* key : {"jid", "secret_file"}) {
    if (!component.contains(key)) {
      throw Fault{std::string("component.") + key, "missing"};
    }
  }
  std::string jid_text = NonEmptyText(component.at("jid"), "component.jid");
  pzwire::Jid jid;
  // The service is addressed by a bare domain, so a JID with a local part or a resource is refused
  // even though it parses.
  if (!pzwire::ParseJid(jid_text, &jid) || !jid.local.empty() ||
      !jid.resource.empty()) {
    throw Fault{"component.jid",
                Quote(jid_text) + " is not a domain (e.g. queue.example.com)"};
  }
  config->component_jid = jid.Bare();
  // Host and port are optional; when absent, the values that ServiceConfig was constructed with
  // remain.
  if (component.contains("host")) {
    config->host = NonEmptyText(component.at("host"), "component.host");
  }
  if (component.contains("port")) {
    // Integer has already limited the value to 1 to 65535, so the narrowing loses nothing.
    config->port = static_cast<uint16_t>(
        Integer(component.at("port"), "component.port", 1, 65535));
  }
  config->secret_file = Resolve(
      base, NonEmptyText(component.at("secret_file"), "component.secret_file"));
  config->secret = ReadSecret(config->secret_file, "component.secret_file");
}

// Percent-decodes `text` as libpq decodes a URI's parameter names.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure that both digits exist: for %41 at index 0 the length must be at least
    // 3. A percent sign without two hex digits after it is copied unchanged. Since stoi is given
    // exactly two hex digits, it cannot throw.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Looks in the two places where a PostgreSQL URI can carry a password: the user part before the
// host, and the query parameters. The URI must contain a scheme followed by ://, as the start of
// the authority is computed from it without a test; ParseDatabase asks IsPostgresUri first.
bool UriHoldsPassword(const std::string& uri) {
  size_t start = uri.find("://") + 3;
  size_t authority_end = uri.find_first_of("/?", start);
  std::string authority = uri.substr(start, authority_end == std::string::npos
                                                ? std::string::npos
                                                : authority_end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos &&
      authority.substr(0, at).find(':') != std::string::npos) {
    return true;
  }
  size_t query = uri.find('?');
  if (query == std::string::npos) return false;
  std::istringstream parameters(uri.substr(query + 1));
  std::string parameter;
  while (std::getline(parameters, parameter, '&')) {
    // Names are decoded and lower-cased before the comparison, so pass%77ord and PASSWORD are both
    // found. A parameter without an equals sign is taken as a name in full.
    std::string name = PercentDecoded(parameter.substr(0, parameter.find('=')));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (name == "password" || name == "sslpassword") return true;
  }
  return false;
}

namespace {

// "database", "durability", "database_password_file" and "lease_seconds".
void ParseDatabase(const Json& root, const std::filesystem::path& base,
                   ServiceConfig* config) {
  std::string database = NonEmptyText(root.at("database"), "database");
  // "SCHEME://..." names a server, not a file: taken as a path it would
  // quietly become a relative SQLite file. Only the scheme is told, since
  // the rest may hold a password.
  size_t scheme_end = database.find("://");
  bool is_address = scheme_end != std::string::npos && scheme_end > 0 &&
                    std::isalpha(static_cast<unsigned char>(database[0])) &&
                    database.find_first_not_of(
                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                        "TUVWXYZ0123456789+.-") == scheme_end;
  if (IsPostgresUri(database)) {
    // The error holds none of the URI.
    if (UriHoldsPassword(database)) {
      throw Fault{"database",
                  "the PostgreSQL URI holds a password: it belongs in "
                  "database_password_file, not in the URI"};
    }
    config->database = database;
  } else if (is_address) {
    throw Fault{"database",
                "is a " + database.substr(0, scheme_end) +
                    ":// address, not a file: give an SQLite file's path or "
                    "a postgresql:// URI"};
  } else {
    // Only file paths are resolved; a URI is stored untouched above, since joining it to the
    // folder would destroy it.
    config->database = Resolve(base, database);
  }
  if (root.contains("durability")) {
    // The value process is accepted but assigns nothing: the field keeps its initial value. Any
    // other word is an error.
    std::string durability = Text(root.at("durability"), "durability");
    if (durability == "power") {
      config->durability = Durability::kPower;
    } else if (durability != "process") {
      throw Fault{"durability", R"(must be "process" or "power")"};
    }
  }
  if (root.contains("database_password_file")) {
    const char* key = "database_password_file";
    // Tests the stored database, so this block must come after the one that sets it. A password
    // given for an SQLite file is refused instead of ignored.
    if (!IsPostgresUri(config->database)) {
      throw Fault{key, "only for a PostgreSQL database (postgresql://...)"};
    }
    config->database_password_file =
        Resolve(base, NonEmptyText(root.at(key), key));
    config->database_password = ReadSecret(config->database_password_file, key);
  }
  if (root.contains("lease_seconds")) {
    // At least one second, unlike the timings in ParseTimings, which may be 0.
    config->lease_ms = 1000 * Integer(root.at("lease_seconds"), "lease_seconds",
                                      1, kMaxLeaseSeconds);
  }
}

// The logic's timings and its "rate_limit".
void ParseTimings(const Json& root, LogicSettings* logic) {
  // Each key is optional by itself; an absent one leaves the value already in the settings. The
  // keys are in seconds and the fields in milliseconds, so 30 becomes 30000.
  if (root.contains("grace_seconds")) {
    logic->grace_ms = 1000 * Integer(root.at("grace_seconds"), "grace_seconds",
                                     0, kMaxGraceSeconds);
  }
  if (root.contains("position_update_seconds")) {
    logic->position_update_ms =
        1000 * Integer(root.at("position_update_seconds"),
                       "position_update_seconds", 0, kMaxPositionUpdateSeconds);
  }
  if (root.contains("liveness_seconds")) {
    logic->liveness_ms =
        1000 * Integer(root.at("liveness_seconds"), "liveness_seconds", 0,
                       kMaxLivenessSeconds);
  }
  if (root.contains("rate_limit")) {
    const Json& rate = Object(root, "rate_limit", "rate_limit");
    CheckKeys(rate, "rate_limit", {"per_second", "burst"});
    // Either key may be given without the other. The lower limits rule out a rate of 0 and a burst
    // below 1.
    if (rate.contains("per_second")) {
      logic->rate_per_second = Number(rate.at("per_second"),
                                      "rate_limit.per_second", 0.001, kMaxRate);
    }
    if (rate.contains("burst")) {
      logic->rate_burst =
          Number(rate.at("burst"), "rate_limit.burst", 1, kMaxRate);
    }
  }
}

// A channel's "agents": bare JIDs, each kept once, in the order given.
std::vector<std::string> ParseAgents(const Json& agents,
                                     const std::string& where) {
  if (!agents.is_array()) {
    throw Fault{where, "expected an array of bare JIDs"};
  }
  std::vector<std::string> bare_jids;
  std::set<std::string> seen;
  for (size_t i = 0; i < agents.size(); ++i) {
    std::string at = where + "[" + std::to_string(i) + "]";
    std::string agent = Text(agents[i], at);
    pzwire::Jid agent_jid;
    if (!pzwire::ParseJid(agent, &agent_jid) || agent_jid.local.empty() ||
        !agent_jid.resource.empty()) {
      throw Fault{at, Quote(agent) + " is not a bare JID (local@domain)"};
    }
    // Duplicates are detected on the parsed JID, not on the text as written, and are dropped
    // without an error. The set only answers whether a JID was seen; the vector keeps the order.
    if (seen.insert(agent_jid.Bare()).second) {
      bare_jids.push_back(agent_jid.Bare());
    }
  }
  return bare_jids;
}

ChannelSettings ParseChannel(const std::string& name, const Json& value) {
  std::string where = "channels." + name;
  // Called only for its check: a channel name is a JSON key, so it has not been through Text yet
  // and could hold control characters. The returned copy is not needed.
  Text(Json(name), where);
  // The length is in bytes, not characters: a letter such as é counts as two in UTF-8.
  if (name.empty() || name.size() > kMaxParamBytes) {
    throw Fault{where, "a channel name must have 1 to " +
                           std::to_string(kMaxParamBytes) + " bytes"};
  }
  if (!value.is_object()) throw Fault{where, "expected an object"};
  CheckKeys(value, where, {"agents", "max_waiting"});
  ChannelSettings channel;
  if (value.contains("agents")) {
    channel.agents = ParseAgents(value.at("agents"), where + ".agents");
  }
  if (value.contains("max_waiting")) {
    // The lower limit is 1, so 0 cannot be used to close a channel or to mean no limit; leaving
    // the key out keeps the default.
    channel.max_waiting = static_cast<size_t>(Integer(
        value.at("max_waiting"), where + ".max_waiting", 1, kMaxWaitingLimit));
  }
  return channel;
}

// "HOST:PORT" or "[IPV6]:PORT", the host an IP address.
void ParseListen(const std::string& text, HttpConfig* http) {
  const char* where = "http.listen";
  const std::string example = " (e.g. \"127.0.0.1:8080\" or \"[::1]:8080\")";
  // The last colon separates the port, because an IPv6 address has colons of its own: [::1]:8080
  // splits into [::1] and 8080.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw Fault{where, Quote(text) + " is not HOST:PORT" + example};
  }
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // The brackets are removed before the address is parsed, and the host is stored without them. An
  // IPv6 address without brackets goes to the IPv4 branch and is refused there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr address6{};
    if (inet_pton(AF_INET6, host.c_str(), &address6) != 1) {
      throw Fault{where, Quote(text) + ": not an IPv6 address in brackets"};
    }
    http->loopback = IN6_IS_ADDR_LOOPBACK(&address6);
  } else {
    in_addr address4{};
    if (inet_pton(AF_INET, host.c_str(), &address4) != 1) {
      throw Fault{where, Quote(text) + ": the host must be an IPv4 address, " +
                             "or an IPv6 address in brackets" + example};
    }
    http->loopback = (ntohl(address4.s_addr) >> 24) == 127;
  }
  // The order of the tests protects stoi, which throws on text without digits or on overflow: it
  // is reached only with one to five digits, at most 99999. Port 0 is accepted here, unlike for
  // the component.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    throw Fault{where, Quote(text) + ": the port must be from 0 to 65535"};
  }
  http->host = host;
  http->port = static_cast<uint16_t>(std::stoi(port));
}

// "http": where the status server listens, its token and what it shows.
void ParseHttp(const Json& root, const std::filesystem::path& base,
               ServiceConfig* config) {
  const Json& http = Object(root, "http", "http");
  CheckKeys(http, "http", {"listen", "token_file", "show_clients"});
  if (!http.contains("listen")) throw Fault{"http.listen", "missing"};
  HttpConfig result;
  result.enabled = true;
  ParseListen(NonEmptyText(http.at("listen"), "http.listen"), &result);
  if (http.contains("show_clients")) {
    if (!http.at("show_clients").is_boolean()) {
      throw Fault{"http.show_clients", "expected true or false"};
    }
    result.show_clients = http.at("show_clients").get<bool>();
  }
  if (http.contains("token_file")) {
    result.token_file =
        Resolve(base, NonEmptyText(http.at("token_file"), "http.token_file"));
    result.token = ReadSecret(result.token_file, "http.token_file");
  } else if (!result.loopback) {
    throw Fault{"http.token_file",
                "missing: listening beyond loopback needs a bearer token"};
  }
  config->http = std::move(result);
}

void Parse(const Json& root, const std::filesystem::path& base,
           ServiceConfig* config) {
  if (!root.is_object()) throw Fault{"(top level)", "expected an object"};
  CheckKeys(
      root, "",
      {"component", "database", "durability", "database_password_file",
       "lease_seconds", "grace_seconds", "position_update_seconds",
       "rate_limit", "channels", "liveness_seconds", "log_level", "http"});
  // Required keys are checked before any section is parsed, because the section functions use at()
  // on them without a test.
  for (const char* key : {"component", "database", "channels"}) {
    if (!root.contains(key)) throw Fault{key, "missing"};
  }
  ParseComponent(root, base, config);
  ParseDatabase(root, base, config);
  if (root.contains("log_level") &&
      !ParseLogLevel(Text(root.at("log_level"), "log_level"),
                     &config->log_level)) {
    throw Fault{"log_level",
                R"(must be "error", "warning", "info" or "debug")"};
  }
  LogicSettings& logic = config->logic;
  // The logic settings carry their own copy of the JID, so this must come after ParseComponent has
  // filled it in.
  logic.component_jid = config->component_jid;
  ParseTimings(root, &logic);
  const Json& channels = Object(root, "channels", "channels");
  if (channels.empty()) throw Fault{"channels", "must name a channel"};
  for (const auto& [name, value] : channels.items()) {
    logic.channels[name] = ParseChannel(name, value);
  }
  if (root.contains("http")) ParseHttp(root, base, config);
}

// "line L, column C" of the byte at 1-based `position` (a parse error's
// last read byte), both counted from 1.
std::string Place(const std::string& text, size_t position) {
  size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " +
         std::to_string(at - line_start + 1);
}

}  // namespace

StoreOptions StoreOptionsOf(const ServiceConfig& config) {
  StoreOptions options;
  options.database = config.database;
  options.durability = config.durability;
  // The options receive the password's plain text, taken out of its Secret wrapper.
  options.password = config.database_password.reveal();
  options.lease_ms = config.lease_ms;
  return options;
}

Secret::~Secret() {
  // Overwrite the characters before the string gives its memory back.
  volatile char* data = value_.data();
  // The writes go through a volatile pointer, so the compiler must carry them out; ordinary stores
  // to memory that is about to be freed could be dropped as useless.
  for (size_t i = 0; i < value_.size(); ++i) data[i] = 0;
}

bool LoadConfig(const std::string& path, ServiceConfig* config,
                std::string* error) {
  std::string prefix = "config " + Quote(path) + ": ";
  std::ifstream file(path, std::ios::binary);
  // Saved directly after the open, before the folder test or the building of strings can overwrite
  // it. It is used only when the open failed.
  int open_error = errno;
  std::error_code code;
  if (!file || std::filesystem::is_directory(path, code)) {
    *error =
        prefix + "cannot read: " +
        (file ? std::string("is a folder") : pzplatform::ErrorText(open_error));
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes what it read, which may be a secret
    // (a config path pointed at the secret file): only the place is told.
    *error = prefix + Place(text, e.byte) + ": not valid JSON";
    return false;
  }
  // For a config given as a plain file name this is empty, and relative paths then stay relative
  // to the working directory.
  std::filesystem::path base = std::filesystem::path(path).parent_path();
  // Parse fills this local object, so a Fault halfway leaves the caller's config as it was. A
  // running service can thus go on with its old settings when a reload fails.
  ServiceConfig result;
  try {
    Parse(root, base, &result);
  } catch (const Fault& fault) {
    *error = prefix + "key " + Quote(fault.key) + ": " + fault.what;
    return false;
  }
  *config = std::move(result);
  return true;
}

// The names come out in a fixed order, and the list is empty when nothing listed here differs.
// Differences in the logic settings are left to DescribeReload.
std::vector<std::string> KeysNeedingRestart(const ServiceConfig& running,
                                            const ServiceConfig& loaded) {
  std::vector<std::string> keys;
  auto check = [&](bool same, const char* key) {
    if (!same) keys.emplace_back(key);
  };
  check(running.component_jid == loaded.component_jid, "component.jid");
  check(running.host == loaded.host, "component.host");
  check(running.port == loaded.port, "component.port");
  // The contents are compared as well as the path, so a secret replaced inside the same file is
  // noticed too. The database password and the HTTP token are treated the same way.
  check(running.secret_file == loaded.secret_file &&
            running.secret.reveal() == loaded.secret.reveal(),
        "component.secret_file");
  check(running.database == loaded.database, "database");
  check(running.durability == loaded.durability, "durability");
  check(running.database_password_file == loaded.database_password_file &&
            running.database_password.reveal() ==
                loaded.database_password.reveal(),
        "database_password_file");
  check(running.lease_ms == loaded.lease_ms, "lease_seconds");
  const HttpConfig& was = running.http;
  const HttpConfig& now = loaded.http;
  check(was.enabled == now.enabled && was.host == now.host &&
            was.port == now.port && was.show_clients == now.show_clients,
        "http");
  check(was.token_file == now.token_file &&
            was.token.reveal() == now.token.reveal(),
        "http.token_file");
  return keys;
}

// For example, if channel sales changes its agent from a@x to b@x and channel help is added
// without agents, the text is: channels added: help; agents added: b@x to sales; agents removed:
// a@x from sales.
std::string DescribeReload(const LogicSettings& before,
                           const LogicSettings& after) {
  std::vector<std::string> channels_added, channels_removed, agents_added,
      agents_removed, others;
  auto has = [](const std::vector<std::string>& list, const std::string& x) {
    return std::find(list.begin(), list.end(), x) != list.end();
  };
  // "AGENT to CHANNEL", "AGENT from CHANNEL".
  auto agent_and = [](std::string agent, const char* word,
                      const std::string& channel) {
    return agent.append(" ").append(word).append(" ").append(channel);
  };
  for (const auto& [name, channel] : before.channels) {
    // A removed channel is named once; its agents are not listed as removed, because the agent
    // comparison below runs only over channels that still exist.
    if (after.channels.count(name) == 0) channels_removed.push_back(name);
  }
  // Stands in for the old settings of a new channel, so that all of its agents count as added by
  // the same comparison.
  const ChannelSettings none;
  for (const auto& [name, channel] : after.channels) {
    auto was = before.channels.find(name);
    if (was == before.channels.end()) channels_added.push_back(name);
    const ChannelSettings& old =
        was == before.channels.end() ? none : was->second;
    for (const std::string& agent : channel.agents) {
      // Membership is compared, not position: agents listed in another order produce no entry.
      if (!has(old.agents, agent)) {
        agents_added.push_back(agent_and(agent, "to", name));
      }
    }
    for (const std::string& agent : old.agents) {
      if (!has(channel.agents, agent)) {
        agents_removed.push_back(agent_and(agent, "from", name));
      }
    }
    // Skipped for a new channel, which has no earlier limit to differ from.
    if (was != before.channels.end() &&
        old.max_waiting != channel.max_waiting) {
      others.push_back("channels." + name + ".max_waiting");
    }
  }
  if (before.grace_ms != after.grace_ms) others.emplace_back("grace_seconds");
  if (before.position_update_ms != after.position_update_ms) {
    others.emplace_back("position_update_seconds");
  }
  if (before.liveness_ms != after.liveness_ms) {
    others.emplace_back("liveness_seconds");
  }
  if (before.rate_per_second != after.rate_per_second) {
    others.emplace_back("rate_limit.per_second");
  }
  if (before.rate_burst != after.rate_burst) {
    others.emplace_back("rate_limit.burst");
  }
  std::string text;
  // An empty list adds nothing, and the semicolon is put only between lists that are present, so
  // the text has no stray separators.
  auto add_list = [&](const char* what, const std::vector<std::string>& items) {
    if (items.empty()) return;
    if (!text.empty()) text += "; ";
    text += what;
    for (size_t i = 0; i < items.size(); ++i) {
      text += (i == 0 ? ": " : ", ") + items[i];
    }
  };
  add_list("channels added", channels_added);
  add_list("channels removed", channels_removed);
  add_list("agents added", agents_added);
  add_list("agents removed", agents_removed);
  add_list("other changes", others);
  return text.empty() ? "nothing changed" : text;
}

}  // namespace pzservice
