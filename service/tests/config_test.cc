// The configuration file and the command line's modes that do not connect.
#include "service/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/daemon/cli.h"
#include "service/database/sqlite_store.h"

namespace pzservice {
namespace {

// This text goes into the secret file and also straight into some bad configurations, so a search
// for it in an error or in printed output shows whether the loader or a command line mode gave it
// away. It has to stay distinctive: a plain word could turn up in a message by chance and fail
// those checks.
const char kSecret[] = "S3cr3t-n0t-for-logs";

// Gives each test its own temporary directory, so the files one test writes, such as a database or
// a changed secret, can't reach another. The loader is expected to resolve relative names against
// the configuration file's directory, which is why the secrets and service.json sit side by side
// here.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // that ends in them. The returned pointer points into that local string, and dir_ keeps its
    // own copy.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pzservice_config_XXXXXX")
            .string();
    dir_ = mkdtemp(pattern.data());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a test loads it. The newline is deliberate: ReadsAValidFile expects the secret without it,
    // so the loader has to strip the line end.
    std::ofstream(Path("component.secret")) << kSecret << "\n";
    // The empty file and the folder exist for the SecretFileEmpty and SecretFileIsAFolder cases,
    // which must fail with a different message from that of a file that is not there.
    std::ofstream(Path("empty.secret")).close();
    std::filesystem::create_directory(Path("folder.secret"));
  }
  void TearDown() override {
    // With an error_code argument remove_all reports a failure there instead of throwing, so
    // trouble while cleaning up doesn't fail a test that has passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const {
    // Tests also compare this result with the paths in a loaded ServiceConfig, so it must join
    // directory and name the same way the loader does for a relative name.
    return (std::filesystem::path(dir_) / name).string();
  }
  std::string Write(const std::string& text) {
    // The name is fixed, so a second call replaces the text of the first. Load a file before
    // writing the next one, or give the second file another name, as CommandLineExitStatuses does
    // with bad.json.
    std::string path = Path("service.json");
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

// A valid file with `fragment` spliced in at the top level.
std::string Config(const std::string& component_extra = "",
                   const std::string& top_extra = "",
                   const std::string& channels = "") {
  // The first two fragments land before another key, so they must end with a comma; `channels` is
  // a whole JSON value and takes none. For example, a top_extra of "grace_seconds": 5, gives
  // "database": "queue.sqlite3", "grace_seconds": 5, "channels": {...}. An empty `channels`
  // selects the two default channels, so a test that wants no channels has to pass "{}".
  return std::string(R"({ "component": { "jid": "queue.example.com",)") +
         component_extra +
         R"( "secret_file": "component.secret" },
           "database": "queue.sqlite3", )" +
         top_extra + R"( "channels": )" +
         (channels.empty() ? std::string(R"({
             "support": { "agents": ["alice@example.com", "Bob@Example.com"],
                          "max_waiting": 200 },
             "billing": { "agents": ["bob@example.com"] } })")
                           : channels) +
         " }";
}

TEST_F(ConfigTest, ReadsAValidFile) {
  ServiceConfig config;
  std::string error;
  ASSERT_TRUE(LoadConfig(Write(Config(R"( "port": 5348,)",
                                      R"("grace_seconds": 30,
                                         "durability": "power",
                                         "log_level": "debug",
                                         "position_update_seconds": 5,
                                         "liveness_seconds": 15,
                                         "rate_limit": {"per_second": 2.5, "burst": 8},)")),
                         &config, &error))
      << error;
  EXPECT_EQ(config.component_jid, "queue.example.com");
  // The file has no "host" key, so this is the default, checked here beside a port that was given.
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 5348);
  EXPECT_EQ(config.secret.reveal(), kSecret);
  // Both names are relative in the file and come back joined to the directory of service.json, not
  // to the working directory of the test.
  EXPECT_EQ(config.secret_file, Path("component.secret"));
  EXPECT_EQ(config.database, Path("queue.sqlite3"));
  // The file counts in seconds and the logic in milliseconds, so 30 becomes 30000. The position
  // update and liveness values below are converted the same way.
  EXPECT_EQ(config.logic.grace_ms, 30000);
  EXPECT_EQ(config.durability, Durability::kPower);
  EXPECT_EQ(config.log_level, LogLevel::kDebug);
  EXPECT_EQ(config.logic.position_update_ms, 5000);
  EXPECT_EQ(config.logic.liveness_ms, 15000);
  EXPECT_EQ(config.logic.rate_per_second, 2.5);
  EXPECT_EQ(config.logic.rate_burst, 8);
  // The JID is held twice, once for the connection settings and once for the queue logic, and the
  // two must agree.
  EXPECT_EQ(config.logic.component_jid, "queue.example.com");
  // The size is asserted before the lookups because operator[] adds an entry for a key that is
  // absent. A channel the loader had lost would otherwise show up only as odd default values.
  ASSERT_EQ(config.logic.channels.size(), 2u);
  EXPECT_EQ(config.logic.channels["support"].max_waiting, 200u);
  EXPECT_EQ(config.logic.channels["support"].agents,
            (std::vector<std::string>{"alice@example.com", "bob@example.com"}));
  // "billing" leaves out max_waiting, so this is the default for a channel, while "support" above
  // has its own 200.
  EXPECT_EQ(config.logic.channels["billing"].max_waiting, 1000u);
}

TEST_F(ConfigTest, DefaultsWhenOptionalKeysAreLeftOut) {
  ServiceConfig config;
  std::string error;
  // Config() without arguments holds just the keys these tests treat as a minimum plus the default
  // channels, so the values below come from the loader's defaults. Durations are in milliseconds.
  // A changed default has to be changed here as well.
  ASSERT_TRUE(LoadConfig(Write(Config()), &config, &error)) << error;
  EXPECT_EQ(config.port, 5347);
  EXPECT_EQ(config.logic.grace_ms, 120000);
  EXPECT_EQ(config.logic.position_update_ms, 3000);
  EXPECT_EQ(config.logic.liveness_ms, 60000);
  EXPECT_EQ(config.durability, Durability::kProcess);
  EXPECT_EQ(config.log_level, LogLevel::kInfo);
  EXPECT_EQ(config.lease_ms, 3000);
  EXPECT_TRUE(config.database_password.empty());
}

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from,
                     const std::string& to) {
  // `from` must occur in the text: otherwise find returns npos and replace throws
  // std::out_of_range, which stops a test whose template no longer matches. `text` is taken by
  // value, so the caller's string stays as it was.
  return text.replace(text.find(from), from.size(), to);
}

// A PostgreSQL URI is kept as written, never resolved as a path; its
// password comes from its own file, resolved like the secret's.
TEST_F(ConfigTest, ReadsAPostgresDatabase) {
  // The prefix makes this password differ from the component's secret, so a loader that mixed up
  // the two files would fail the comparison below.
  std::ofstream(Path("db.password")) << "pg-" << kSecret << "\n";
  struct Case {
    const char* uri;
    const char* extra;
    const char* password;
    Millis lease_ms;
  };
  // The first case leaves out both optional keys and expects an empty password and the default
  // lease of 3000 ms. The second gives both: the password is read from its file without the
  // newline, and 7 seconds become 7000 ms.
  const Case cases[] = {
      {"postgresql://pz@127.0.0.1:5432/queue", "", "", 3000},
      {"postgres://pz@db.example.com/queue?sslmode=require",
       R"("database_password_file": "db.password", "lease_seconds": 7,)",
       "pg-S3cr3t-n0t-for-logs", 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ServiceConfig config;
    std::string error;
    ASSERT_TRUE(
        LoadConfig(Write(Replaced(Config("", c.extra), "queue.sqlite3", c.uri)),
                   &config, &error))
        << error;
    EXPECT_EQ(config.database, c.uri);
    EXPECT_TRUE(IsPostgresUri(config.database));
    EXPECT_EQ(config.database_password.reveal(), c.password);
    // An empty expected password also marks the case without a password file, and then the stored
    // path must be empty too, not the bare directory.
    EXPECT_EQ(config.database_password_file,
              *c.password == '\0' ? "" : Path("db.password"));
    EXPECT_EQ(config.lease_ms, c.lease_ms);
    // StoreOptionsOf passes on what opening the store needs, so the URI, the password and the
    // lease must come through unchanged.
    StoreOptions options = StoreOptionsOf(config);
    EXPECT_EQ(options.database, c.uri);
    EXPECT_EQ(options.password, c.password);
    EXPECT_EQ(options.lease_ms, c.lease_ms);
  }
}

// A reload of Config() into each case's text: the keys that need a
// restart, and the summary of the rest.
TEST_F(ConfigTest, AReloadTellsWhatNeedsARestartAndWhatChanged) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> restart;
    std::string summary;
  };
  // The content is the same as in component.secret. The SecretFileMoved case therefore changes the
  // path alone and shows that this is enough to need a restart.
  std::ofstream(Path("other.secret")) << kSecret << "\n";
  // Both expectations depend on order. In the last case "support" swaps bob for carol and drops
  // its max_waiting, so 200 falls back to 1000 and is listed as a change. "sales" is new, so its
  // agent counts as added, but the agent of the removed "billing" is not listed: the channel's
  // removal covers him. Changes that need a restart leave the summary at "nothing changed".
  const Case cases[] = {
      {"Same", Config(), {}, "nothing changed"},
      {"Component",
       Config(R"( "port": 5348, "host": "::1",)"),
       {"component.host", "component.port"},
       "nothing changed"},
      {"SecretFileMoved",
       Replaced(Config(), "component.secret", "other.secret"),
       {"component.secret_file"},
       "nothing changed"},
      {"DatabaseAndDurability",
       Replaced(Config("", R"("durability": "power",)"), "queue.sqlite3",
                "other.sqlite3"),
       {"database", "durability"},
       "nothing changed"},
      {"LeaseAndPassword",
       Replaced(Config("", R"("lease_seconds": 5,
                             "database_password_file": "other.secret",)"),
                "queue.sqlite3", "postgresql://pz@db/q"),
       {"database", "database_password_file", "lease_seconds"},
       "nothing changed"},
      {"ChannelsAndAgents",
       Config("", R"("grace_seconds": 5, "rate_limit": {"burst": 4},)",
              R"({ "support": { "agents": ["alice@example.com",
                                             "carol@example.com"] },
                   "sales": { "agents": ["dave@example.com"] } })"),
       {},
       "channels added: sales; channels removed: billing; agents added: "
       "dave@example.com to sales, carol@example.com to support; agents "
       "removed: bob@example.com from support; other changes: "
       "channels.support.max_waiting, grace_seconds, rate_limit.burst"},
  };
  // Loaded once, before the loop, because the cases overwrite service.json. Each case is compared
  // with this same starting point and not with the case before it.
  ServiceConfig running;
  std::string error;
  ASSERT_TRUE(LoadConfig(Write(Config()), &running, &error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig loaded;
    ASSERT_TRUE(LoadConfig(Write(c.text), &loaded, &error)) << error;
    EXPECT_EQ(KeysNeedingRestart(running, loaded), c.restart);
    EXPECT_EQ(DescribeReload(running.logic, loaded.logic), c.summary);
  }
  // The secret's content alone, never its text.
  std::ofstream(Path("component.secret")) << "another secret\n";
  ServiceConfig loaded;
  ASSERT_TRUE(LoadConfig(Write(Config()), &loaded, &error)) << error;
  // `running` still holds the secret it read at the start, while `loaded` has read the rewritten
  // file. The path is equal in both, so only the content can give the difference, and it is
  // reported under the key that names the file.
  EXPECT_EQ(KeysNeedingRestart(running, loaded),
            std::vector<std::string>{"component.secret_file"});
}

struct BadConfig {
  const char* name;
  std::string text;
  const char* key;   // the key the error must name
  const char* what;  // and a word of what is wrong
};

// Each entry is meant to break one thing, so the expected key is unambiguous. Keys are dotted
// paths, and list items count from zero: AgentWithResource puts a valid agent first, so its error
// must name agents[1]. PasswordParameterEncoded writes the parameter as PASS%77ord; %77 is "w", so
// it must be recognised after percent-decoding and whatever its case. The password cases put
// kSecret into the URI, which gives ErrorsNameTheKey something to find if the error repeats the
// address.
std::vector<BadConfig> BadConfigs() {
  return {
      {"UnknownTopKey", Config("", R"("verbose": true,)"), "verbose",
       "unknown key"},
      {"UnknownComponentKey", Config(R"( "password": "x",)"),
       "component.password", "unknown key"},
      {"UnknownChannelKey",
       Config("", "", R"({"support": {"agent": ["alice@example.com"]}})"),
       "channels.support.agent", "unknown key"},
      {"UnknownRateKey", Config("", R"("rate_limit": {"rate": 1},)"),
       "rate_limit.rate", "unknown key"},
      {"GraceAsText", Config("", R"("grace_seconds": "120",)"), "grace_seconds",
       "integer"},
      {"GraceNegative", Config("", R"("grace_seconds": -1,)"), "grace_seconds",
       "must be from"},
      {"GraceFraction", Config("", R"("grace_seconds": 1.5,)"), "grace_seconds",
       "integer"},
      {"DurabilityUnknown", Config("", R"("durability": "disk",)"),
       "durability", R"(must be "process" or "power")"},
      {"DurabilityAsNumber", Config("", R"("durability": 2,)"), "durability",
       "string"},
      {"LogLevelUnknown", Config("", R"("log_level": "verbose",)"), "log_level",
       R"(must be "error", "warning", "info" or "debug")"},
      {"LogLevelUpperCase", Config("", R"("log_level": "INFO",)"), "log_level",
       "must be"},
      {"LogLevelAsNumber", Config("", R"("log_level": 6,)"), "log_level",
       "string"},
      {"PositionUpdateAsText", Config("", R"("position_update_seconds": "3",)"),
       "position_update_seconds", "integer"},
      {"LivenessAsText", Config("", R"("liveness_seconds": "60",)"),
       "liveness_seconds", "integer"},
      {"LivenessTooLarge", Config("", R"("liveness_seconds": 3601,)"),
       "liveness_seconds", "must be from"},
      {"PortTooLarge", Config(R"( "port": 70000,)"), "component.port",
       "must be from"},
      {"HostEmpty", Config(R"( "host": "",)"), "component.host", "empty"},
      {"ChannelsAsArray", Config("", "", R"(["support"])"), "channels",
       "object"},
      {"NoChannels", Config("", "", "{}"), "channels", "channel"},
      {"ChannelAsText", Config("", "", R"({"support": "alice"})"),
       "channels.support", "object"},
      {"AgentsAsText",
       Config("", "", R"({"support": {"agents": "alice@example.com"}})"),
       "channels.support.agents", "array"},
      {"MaxWaitingZero", Config("", "", R"({"support": {"max_waiting": 0}})"),
       "channels.support.max_waiting", "must be from"},
      {"AgentWithoutDomain",
       Config("", "", R"({"support": {"agents": ["alice"]}})"),
       "channels.support.agents[0]", "not a bare JID"},
      {"AgentWithResource",
       Config("", "",
              R"({"support": {"agents": ["bob@example.com",
                                          "alice@example.com/desk"]}})"),
       "channels.support.agents[1]", "not a bare JID"},
      {"AgentEmpty", Config("", "", R"({"support": {"agents": [""]}})"),
       "channels.support.agents[0]", "not a bare JID"},
      {"AgentNumber", Config("", "", R"({"support": {"agents": [7]}})"),
       "channels.support.agents[0]", "string"},
      {"ComponentWithLocalPart",
       R"({"component": {"jid": "queue@example.com", "secret_file": "component.secret"},
           "database": "q", "channels": {"s": {}}})",
       "component.jid", "domain"},
      {"NoComponent", R"({"database": "q", "channels": {"s": {}}})",
       "component", "missing"},
      {"NoSecretFile",
       R"({"component": {"jid": "queue.example.com"}, "database": "q",
           "channels": {"s": {}}})",
       "component.secret_file", "missing"},
      {"SecretFileMissing",
       R"({"component": {"jid": "queue.example.com", "secret_file": "nope.secret"},
           "database": "q", "channels": {"s": {}}})",
       "component.secret_file", "cannot read"},
      {"SecretFileIsAFolder",
       R"({"component": {"jid": "queue.example.com", "secret_file": "folder.secret"},
           "database": "q", "channels": {"s": {}}})",
       "component.secret_file", "folder"},
      {"SecretFileEmpty",
       R"({"component": {"jid": "queue.example.com", "secret_file": "empty.secret"},
           "database": "q", "channels": {"s": {}}})",
       "component.secret_file", "empty"},
      {"NoDatabase",
       R"({"component": {"jid": "queue.example.com", "secret_file": "component.secret"},
           "channels": {"s": {}}})",
       "database", "missing"},
      {"TopLevelArray", "[]", "(top level)", "object"},
      {"OtherScheme", Replaced(Config(), "queue.sqlite3", "mysql://pz@db/q"),
       "database", "is a mysql:// address, not a file"},
      {"PasswordInTheUserPart",
       Replaced(Config(), "queue.sqlite3",
                std::string("postgresql://pz:") + kSecret + "@db:5432/q"),
       "database", "belongs in database_password_file"},
      {"PasswordParameter",
       Replaced(Config(), "queue.sqlite3",
                std::string("postgres://pz@db/q?sslmode=require&password=") +
                    kSecret),
       "database", "belongs in database_password_file"},
      {"PasswordParameterEncoded",
       Replaced(Config(), "queue.sqlite3",
                std::string("postgresql://db/q?PASS%77ord=") + kSecret),
       "database", "belongs in database_password_file"},
      {"PasswordFileWithSqlite",
       Config("", R"("database_password_file": "component.secret",)"),
       "database_password_file", "only for a PostgreSQL database"},
      {"PasswordFileMissing",
       Replaced(Config("", R"("database_password_file": "nope.secret",)"),
                "queue.sqlite3", "postgresql://pz@db/q"),
       "database_password_file", "cannot read"},
      {"PasswordFileEmpty",
       Replaced(Config("", R"("database_password_file": "empty.secret",)"),
                "queue.sqlite3", "postgresql://pz@db/q"),
       "database_password_file", "empty"},
      {"LeaseZero", Config("", R"("lease_seconds": 0,)"), "lease_seconds",
       "must be from"},
      {"LeaseAsText", Config("", R"("lease_seconds": "3",)"), "lease_seconds",
       "integer"},
  };
}

TEST_F(ConfigTest, ErrorsNameTheKey) {
  for (const BadConfig& bad : BadConfigs()) {
    ServiceConfig config;
    std::string error;
    // The checks in this loop are EXPECT and not ASSERT, so one wrong message doesn't hide the
    // cases after it. The name is streamed into each check to tell them apart.
    EXPECT_FALSE(LoadConfig(Write(bad.text), &config, &error)) << bad.name;
    // The closing quote is part of the search: an error about "component.jid" must not pass for
    // one about "component".
    EXPECT_NE(error.find("key \"" + std::string(bad.key) + "\""),
              std::string::npos)
        << bad.name << ": " << error;
    EXPECT_NE(error.find(bad.what), std::string::npos)
        << bad.name << ": " << error;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << bad.name;
    // Errors must stay on a single line, even where the configuration text itself spans several.
    EXPECT_EQ(error.find('\n'), std::string::npos) << bad.name;
  }
}

TEST_F(ConfigTest, FileErrors) {
  ServiceConfig config;
  std::string error;
  EXPECT_FALSE(LoadConfig(Path("missing.json"), &config, &error));
  EXPECT_NE(error.find("missing.json"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  // A parse error says where, and nothing of what was read.
  struct Case {
    std::string text;
    const char* where;
  };
  const Case cases[] = {
      {"{ \"component\": ", "line 1, column "},
      {std::string("\"") + kSecret + "\n", "line 1, column "},
      {std::string(kSecret) + "\n", "line 1, column "},
      {std::string("{\n  \"k\": \"") + kSecret, "line 2, column "},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(LoadConfig(Write(c.text), &config, &error));
    EXPECT_NE(error.find(std::string(c.where)), std::string::npos) << error;
    EXPECT_NE(error.find(": not valid JSON"), std::string::npos) << error;
    // Just the first four characters are searched for, so a message that quotes a shortened piece
    // of the input fails as well as one that quotes it whole.
    EXPECT_EQ(error.find(std::string(kSecret).substr(0, 4)), std::string::npos)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// ---- command line ------------------------------------------------------

int PrepareWith(const std::vector<std::string>& args, ServiceConfig* config,
                CommandLine* command, std::string* out, std::string* err) {
  // The first element stands for the program name, which Prepare receives as main would. The
  // pointers refer to the strings in `args`, which outlive the call. No null pointer ends the
  // array, so argc alone gives its length.
  std::vector<const char*> argv = {"pzqueue-service"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out_stream, err_stream;
  int status = Prepare(static_cast<int>(argv.size()), argv.data(), command,
                       config, out_stream, err_stream);
  *out = out_stream.str();
  *err = err_stream.str();
  return status;
}

// ---- "http" ----------------------------------------------------------

TEST_F(ConfigTest, HttpIsOffUnlessGiven) {
  ServiceConfig config;
  std::string error;
  ASSERT_TRUE(LoadConfig(Write(Config()), &config, &error)) << error;
  EXPECT_FALSE(config.http.enabled);
}

TEST_F(ConfigTest, HttpKeys) {
  // Differs from kSecret, so the token can't be confused with the component's secret, which is
  // loaded from the same directory.
  const char kToken[] = "t0ken-n0t-for-logs";
  std::ofstream(Path("status.token")) << kToken << "\n";
  struct Case {
    const char* http;  // the value of "http"
    const char* key;   // the key the error names; empty: valid
    const char* what;  // part of the error, or the host when valid
    // The port and the two flags are compared for valid cases only; in the failing ones they are
    // fillers.
    uint16_t port;
    bool loopback;
    bool token;
  };
  // Any 127.x.y.z address and ::1 count as loopback, where a token is optional; other addresses
  // need one, including the IPv4-mapped form of 127.0.0.1. An IPv6 host must be in brackets and is
  // stored without them, so "[::1]:65535" gives the host "::1", while "::1:8080" is refused as a
  // bad IPv4 address. Port 0 is accepted, but 65536, -1 and an empty port are not.
  const Case cases[] = {
      {R"({"listen": "127.0.0.1:0"})", "", "127.0.0.1", 0, true, false},
      {R"({"listen": "127.8.9.10:8080", "show_clients": true})", "",
       "127.8.9.10", 8080, true, false},
      {R"({"listen": "[::1]:65535"})", "", "::1", 65535, true, false},
      {R"({"listen": "0.0.0.0:80", "token_file": "status.token"})", "",
       "0.0.0.0", 80, false, true},
      {R"({"listen": "[::]:8080", "token_file": "status.token"})", "",
       "::", 8080, false, true},
      {R"({"listen": "127.0.0.1:9", "token_file": "status.token"})", "",
       "127.0.0.1", 9, true, true},
      {R"({"listen": "0.0.0.0:8080"})", "http.token_file", "missing", 0, false,
       false},
      {R"({"listen": "192.168.1.2:8080"})", "http.token_file", "missing", 0,
       false, false},
      {R"({"listen": "[::ffff:127.0.0.1]:8080"})", "http.token_file", "missing",
       0, false, false},
      {R"({})", "http.listen", "missing", 0, false, false},
      {R"({"listen": 8080})", "http.listen", "expected a string", 0, false,
       false},
      {R"({"listen": "127.0.0.1"})", "http.listen", "HOST:PORT", 0, false,
       false},
      {R"({"listen": "localhost:8080"})", "http.listen", "IPv4", 0, false,
       false},
      {R"({"listen": "::1:8080"})", "http.listen", "IPv4", 0, false, false},
      {R"({"listen": "[127.0.0.1]:8080"})", "http.listen", "IPv6", 0, false,
       false},
      {R"({"listen": "127.0.0.1:65536"})", "http.listen", "port", 0, false,
       false},
      {R"({"listen": "127.0.0.1:-1"})", "http.listen", "port", 0, false, false},
      {R"({"listen": "127.0.0.1:"})", "http.listen", "port", 0, false, false},
      {R"({"listen": "127.0.0.1:0", "show_clients": 1})", "http.show_clients",
       "true or false", 0, false, false},
      {R"({"listen": "127.0.0.1:0", "port": 1})", "http.port", "unknown key", 0,
       false, false},
      {R"({"listen": "0.0.0.0:1", "token_file": "missing.token"})",
       "http.token_file", "cannot read", 0, false, false},
      {R"({"listen": "0.0.0.0:1", "token_file": "empty.secret"})",
       "http.token_file", "empty", 0, false, false},
      {R"({"listen": "0.0.0.0:1", "token_file": ""})", "http.token_file",
       "must not be empty", 0, false, false},
      {R"("127.0.0.1:0")", "http", "expected an object", 0, false, false},
  };
  for (const Case& c : cases) {
    ServiceConfig config;
    std::string error;
    bool loaded =
        LoadConfig(Write(Config("", std::string(R"("http": )") + c.http + ",")),
                   &config, &error);
    if (*c.key == '\0') {
      // ASSERT here, because the fields below mean nothing if the load failed.
      ASSERT_TRUE(loaded) << c.http << ": " << error;
      EXPECT_TRUE(config.http.enabled) << c.http;
      EXPECT_EQ(config.http.host, c.what) << c.http;
      EXPECT_EQ(config.http.port, c.port) << c.http;
      EXPECT_EQ(config.http.loopback, c.loopback) << c.http;
      EXPECT_EQ(config.http.token.reveal(), c.token ? kToken : "") << c.http;
      EXPECT_EQ(config.http.token_file, c.token ? Path("status.token") : "")
          << c.http;
      // A valid case has no error to inspect, so it must not reach the checks below.
      continue;
    }
    EXPECT_FALSE(loaded) << c.http;
    EXPECT_NE(error.find("key \"" + std::string(c.key) + "\""),
              std::string::npos)
        << c.http << ": " << error;
    EXPECT_NE(error.find(c.what), std::string::npos) << c.http << ": " << error;
    EXPECT_EQ(error.find(kToken), std::string::npos) << c.http;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.http;
  }
}

TEST_F(ConfigTest, CheckRefusesHttpBeyondLoopbackWithoutAToken) {
  std::string path =
      Write(Config("", R"("http": {"listen": "0.0.0.0:8080"},)"));
  // The empty string stands for an ordinary start without a mode flag. It is left out of the
  // arguments below, since an empty argument is not the same as none. Both ways must refuse the
  // file, so a start can't accept what --check rejects.
  for (const char* mode : {"--check", ""}) {
    std::vector<std::string> args = {"--config", path};
    if (*mode != '\0') args.push_back(mode);
    ServiceConfig config;
    CommandLine command;
    std::string out, err;
    EXPECT_EQ(PrepareWith(args, &config, &command, &out, &err), kExitUsage)
        << mode;
    EXPECT_NE(err.find("key \"http.token_file\""), std::string::npos) << err;
  }
}

TEST_F(ConfigTest, CommandLineExitStatuses) {
  std::string good = Write(Config());
  // Not made with Write, which would replace the good file that other cases still need.
  std::string bad = Path("bad.json");
  std::ofstream(bad) << Config("", R"("verbose": true,)");
  struct Case {
    std::vector<std::string> args;
    int status;
    Mode mode;
    const char* err;  // part of stderr, or empty for none
  };
  // A faulty file and a faulty command line share the status kExitUsage. --help and --version work
  // without --config, but --version still counts as a mode and can't be joined with --check. The
  // flags may come before or after --config.
  const Case cases[] = {
      {{}, kExitUsage, Mode::kRun, "--config FILE is required"},
      {{"--config"}, kExitUsage, Mode::kRun, "needs a file"},
      {{"--check"}, kExitUsage, Mode::kRun, "--config FILE is required"},
      {{"--config", good, "--verbose"}, kExitUsage, Mode::kRun, "unknown"},
      {{"--config", good, "--check", "--print-queues"},
       kExitUsage,
       Mode::kRun,
       "at most one"},
      {{"--config", bad, "--check"},
       kExitUsage,
       Mode::kCheck,
       "key \"verbose\""},
      {{"--config", bad}, kExitUsage, Mode::kRun, "key \"verbose\""},
      {{"--config", good, "--check"}, kExitOk, Mode::kCheck, ""},
      {{"--print-queues", "--config", good}, kExitOk, Mode::kPrintQueues, ""},
      {{"--config", good}, kExitOk, Mode::kRun, ""},
      {{"--help"}, kExitOk, Mode::kHelp, ""},
      {{"--version"}, kExitOk, Mode::kVersion, ""},
      {{"--config", good, "--version", "--check"},
       kExitUsage,
       Mode::kRun,
       "at most one"},
  };
  for (const Case& c : cases) {
    ServiceConfig config;
    CommandLine command;
    std::string out, err;
    int status = PrepareWith(c.args, &config, &command, &out, &err);
    std::string args;
    for (const std::string& arg : c.args) args += " " + arg;
    EXPECT_EQ(status, c.status) << args << "\n" << err;
    // The mode is compared only on success, so the mode given in a failing case has no effect.
    if (status == kExitOk) {
      EXPECT_EQ(command.mode, c.mode) << args;
    }
    if (*c.err != '\0') {
      EXPECT_NE(err.find(c.err), std::string::npos) << args << "\n" << err;
    } else {
      // Success must leave stderr completely empty, not just free of a certain message.
      EXPECT_EQ(err, "") << args;
    }
    EXPECT_EQ(out.find(kSecret), std::string::npos) << args;
    EXPECT_EQ(err.find(kSecret), std::string::npos) << args;
  }
}

TEST_F(ConfigTest, CheckSaysValidWithoutTheSecret) {
  ServiceConfig config;
  std::string error;
  ASSERT_TRUE(LoadConfig(Write(Config()), &config, &error)) << error;
  std::ostringstream out, err;
  EXPECT_EQ(RunCheck(config, out, err), kExitOk);
  EXPECT_NE(out.str().find("valid"), std::string::npos);
  EXPECT_EQ(out.str().find(kSecret), std::string::npos);
  EXPECT_EQ(err.str(), "");
}

TEST_F(ConfigTest, PrintQueuesInQueueOrder) {
  ServiceConfig config;
  std::string error;
  ASSERT_TRUE(LoadConfig(Write(Config()), &config, &error)) << error;
  {
    // No database: an error that names it, and nothing printed or made.
    std::ostringstream out, err;
    // Listing the queues must not create the database, though SQLite by default makes a missing
    // file when it opens one. The check that the file still doesn't exist guards this.
    EXPECT_EQ(PrintQueues(config, out, err), kExitFailure);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(config.database), std::string::npos) << err.str();
    EXPECT_FALSE(std::filesystem::exists(config.database));
  }
  {
    auto store = SqliteStore::Open(config.database, &error);
    ASSERT_NE(store, nullptr) << error;
    // The rows go in out of order on purpose. Dave is committed before Carol, though she joined a
    // second earlier and has the lower number after the time (2 against 5), and Erin's "billing"
    // comes last but must be printed first. The quotes in Dave's name test the JSON escaping.
    ASSERT_EQ(store->Commit({WaitingRow{"dave@example.com", "support",
                                        "Dave \"D\"", 1714566897000, 5, 0},
                             WaitingRow{"carol@example.com", "support", "Carol",
                                        1714566896000, 2, 0},
                             WaitingRow{"erin@example.com", "billing", "Erin",
                                        1714566898000, 9, 0}},
                            &error),
              StoreStatus::kOk)
        << error;
    // The service keeps its store open meanwhile.
    std::ostringstream out, err;
    // `store` is still open here, so the listing has to work beside another connection to the same
    // database.
    EXPECT_EQ(PrintQueues(config, out, err), kExitOk) << err.str();
    // One JSON object per line, ordered by channel and then by place in the queue. Times are in
    // UTC to the second: 1714566896000 ms is 2024-05-01T12:34:56Z. The raw string ends after a
    // newline, so the last line must be terminated too.
    EXPECT_EQ(
        out.str(),
        R"({"channel":"billing","client":"erin@example.com","name":"Erin","joined":"2024-05-01T12:34:58Z"}
{"channel":"support","client":"carol@example.com","name":"Carol","joined":"2024-05-01T12:34:56Z"}
{"channel":"support","client":"dave@example.com","name":"Dave \"D\"","joined":"2024-05-01T12:34:57Z"}
)");
  }
}

}  // namespace
}  // namespace pzservice
