/*
 * Checks the filter against a table of cases, then the process-wide setup by running whole
 * scripted sessions in child processes. The setup cannot be undone within a process, so each death
 * test gets a fresh one. The first child leaves a log file that the parent reads after the child
 * has exited; the second must leave its output streams empty.
 */
#include "orvex/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvex/session.hpp"
#include "orvex/testing/recording_host.hpp"
#include "orvex/testing/scripted_runner.hpp"

namespace orvex {
namespace {

using tessel::client::RdpOutputEvent;

// Level names match in any case but logger names do not, so "ORVEX_CORE=debug" leaves orvex_core
// at the default. In "loud,=info,orvex_core=shout" the first directive becomes a logger name and
// the other two are skipped, which again leaves info.
TEST(LogFilter, DirectivesMatchLoggerNamesByPrefix) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* filter;
    const char* logger;
    L level;
  } cases[] = {
      {"info,tessel_client=info,orvex_core=info", "orvex_core", L::info},
      {"info", "tessel_session::image", L::info},
      {"warn,tessel_session=debug", "tessel_session::image", L::debug},
      {"warn,tessel_session=debug", "", L::warn},
      {"error,tessel=trace,tessel_session=off", "tessel_session::x224", L::off},
      {"error,tessel=trace,tessel_session=off", "tessel_client", L::trace},
      {"ORVEX_CORE=debug", "orvex_core", L::info},
      {" debug , orvex_core = Warning ", "orvex_core", L::warn},
      {"loud,=info,orvex_core=shout", "orvex_core", L::info},
      {"debug,orvex", "orvex_core", L::trace},
      {"", "orvex_core", L::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.filter).level_for(c.logger), c.level) << c.filter << " / " << c.logger;
  }
  // The smallest of warn, debug and error is debug, although it applies to one name only.
  EXPECT_EQ(LogFilter::parse("warn,a=debug,b=error").most_verbose(), L::debug);
}

// A file that cannot be opened reads as an empty string, so the substring checks on it fail rather
// than crash.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts a scripted session that ends by itself and waits for on_closed.
void run_session(const nlohmann::json& config, std::vector<testing::Step> steps) {
  // Declared before the session starts, so that it outlives the callbacks; the wait below ends
  // with the last of them.
  testing::RecordingHost host;
  auto probe = std::make_shared<testing::ScriptedProbe>();
  OrvexSession* session = start_session(config.dump().c_str(), "pa55-SECRET", nullptr, host.callbacks(),
                                        testing::scripted_seams(probe, std::move(steps)));
  // A failed expectation in the child would not reach the parent, so the exit code carries it: 3
  // fails the check for 0.
  if (session == nullptr || !host.wait_closed()) std::_Exit(3);
  orvex_session_free(session);
}

const std::vector<std::string> kArgs{"127.0.0.1", "-u", "alice"};

// Logging is set up once per process: each of these runs in a process of its own.
TEST(LoggingDeathTest, TheFirstSessionsFileHoldsForTheProcess) {
  // In this style the child starts the test program afresh instead of going on from a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this body again: it finds the folder through the environment.
  if (std::getenv("ORVEX_LOG_TEST_DIR") == nullptr) {
    // Only the parent gets here. Its process id goes into the name, and the child inherits the
    // variable instead of forming a name from its own id.
    const auto name = std::filesystem::temp_directory_path() / ("orvex-log-test-" + std::to_string(::getpid()));
    ::setenv("ORVEX_LOG_TEST_DIR", name.c_str(), 1);
  }
  const std::filesystem::path dir = std::getenv("ORVEX_LOG_TEST_DIR");
  // The child repeats these steps before it reaches its own body, so they have to come before
  // `EXPECT_EXIT`: after it, they would delete the log before it is read.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto first = dir / "first.log";
  const auto second = dir / "second.log";
  const auto child = [&] {
    ::umask(0);
    auto connected = testing::Emit{[] { return RdpOutputEvent{RdpOutputEvent::Connected{}}; }};
    run_session({{"args", kArgs}, {"log_file", first.string()}, {"log_filter", "info,orvex_core=info"}},
                {connected, testing::Fault{"boom"}});
    // The other file and the stricter filter must both have no effect.
    run_session({{"args", kArgs}, {"log_file", second.string()}, {"log_filter", "error"}}, {connected});
    testing::RecordingHost host;
    char* error = nullptr;
    // The password is also placed among the arguments, so that the logged refusal is checked for
    // it too.
    const std::string bad = nlohmann::json{{"args", {"--no-such-option", "pa55-SECRET"}}}.dump();
    (void)start_session(bad.c_str(), "pa55-SECRET", &error, host.callbacks(), testing::scripted_seams(nullptr, {}));
    orvex_string_free(error);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The child cleared its umask, so these bits are exactly the mode given to `open`.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(second));
  const std::string log = read_file(first);
  using ::testing::HasSubstr;
  EXPECT_THAT(log, HasSubstr("Session started"));
  EXPECT_THAT(log, HasSubstr("Panic thread=orvex-session info=session runner: boom"));
  EXPECT_THAT(log, HasSubstr("Session loop ended"));
  // The third configuration names no file and its arguments are refused after the setup call, yet
  // its message still lands in the first file.
  EXPECT_THAT(log, HasSubstr("Session did not start error="));
  // The second session logged at info into the first file, under the first filter.
  EXPECT_NE(log.find("Session started"), log.rfind("Session started"));
  EXPECT_EQ(log.find("pa55-SECRET"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The fault makes the session log a panic, and two direct errors follow, one through the default
// logger and one through the core's. The pattern accepts only empty output.
TEST(LoggingDeathTest, WithoutAFileNothingIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    ::dup2(2, 1);  // what would reach the console shows in the matched output
    run_session({{"args", kArgs}}, {testing::Fault{"boom"}});
    spdlog::default_logger_raw()->error("plain error");
    core_log().error("core error");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace orvex
