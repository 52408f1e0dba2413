// The clipboard through the C interface, logged in to a real xrdp (a login fixture of its own): text
// copied in the session reaches the host as event 5 and text the host sets is pasted there; files
// copied in the session are downloaded into the session's download folder with progress events; a
// file the host copies is read in the session through the channel server's FUSE folder. The
// session's X clipboard is driven with xclip, run as the fixture's account on the session's display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvex/orvex.h"
#include "orvex/testing/recording_host.hpp"
#include "tessel/tls/test_pki.hpp"

namespace {

using orvex::testing::RecordingHost;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::optional<std::string> read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen());
  return bytes;
}

std::string shell_word(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command line; its standard output (and `input` on its standard input).
std::string run(const std::string& line, const std::optional<std::string>& input = std::nullopt) {
  std::string out;
  if (input) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "w"), ::pclose);
    if (pipe) std::fwrite(input->data(), 1, input->size(), pipe.get());
    return out;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

// Polls `holds` until it is true or `limit` has passed.
template <class F>
bool eventually(F holds, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

class ClipboardLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto error = read_line(state_ / "error")) FAIL() << "xrdp login fixture: " << *error;
    auto port = read_line(state_ / "port");
    auto user = read_line(state_ / "user");
    auto password = read_line(state_ / "password");
    ASSERT_TRUE(port && user && password) << "the xrdp login fixture did not start (" << state_ << ")";
    ASSERT_EQ(std::system("command -v xclip >/dev/null && command -v runuser >/dev/null && command -v nsenter "
                          ">/dev/null"),
              0)
        << "xclip, runuser or nsenter is missing (scripts/packages.txt)";
    port_ = *port;
    user_ = *user;
    password_ = *password;
    home_ = fs::path("/home") / user_;
    fs::create_directories(cache_.path / "cache");
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      orvex_session_disconnect(handle_);
      orvex_session_free(handle_);
      handle_ = nullptr;
      if (!host_->wait_closed()) {
        ADD_FAILURE() << "on_closed did not come";
        (void)host_.release();
      }
    }
    if (HasFailure()) {
      std::cerr << "---- session log (last part) ----\n";
      const std::string log = read_file(log_);
      std::cerr << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
  }

  // Starts the session and waits until text the host offers is pasted in the session.
  void start() {
    nlohmann::json config;
    config["args"] = {"127.0.0.1:" + port_, "-u", user_, "--autologon", "--desktop-width", "800",
                      "--desktop-height",   "600"};
    config["clipboard_files"] = true;
    config["log_file"] = log_.string();
    config["log_filter"] = "debug";
    char* error = nullptr;
    handle_ = orvex_session_start(config.dump().c_str(), password_.c_str(), &error, host_->callbacks(false));
    if (error != nullptr) {
      ADD_FAILURE() << "start failed: " << error;
      orvex_string_free(error);
    }
    ASSERT_NE(handle_, nullptr);
    // Text the host offers, pasted in the session: then the session's desktop, its channel server
    // and the clipboard channel are all up. A reconnection to the account's session writes no new
    // display, so the file is read again until the paste works.
    const std::string probe = "Готово: " + std::to_string(::getpid());
    orvex_session_clipboard_set(handle_, probe.c_str());
    std::string pasted;
    ASSERT_TRUE(eventually(
        [&] {
          display_ = read_line(state_ / "display").value_or("");
          if (display_.empty()) return false;
          pasted = in_session("timeout 3 xclip -selection clipboard -o 2>/dev/null");
          return pasted == probe;
        },
        std::chrono::seconds(45)))
        << "the host's text was never pasted in the session (display '" << display_ << "', pasted '" << pasted << "')";
  }

  // As the fixture's account on the session's display.
  std::string in_session(const std::string& command, const std::optional<std::string>& input = std::nullopt) {
    return run("runuser -u " + shell_word(user_) + " -- env HOME=" + shell_word(home_.string()) +
                   " DISPLAY=" + shell_word(display_) + " " + command,
               input);
  }

  // The first event with `code` whose text satisfies `match`, waited for up to `limit`.
  template <class F>
  std::optional<std::string> wait_event(std::int32_t code, F match, std::chrono::seconds limit) {
    std::optional<std::string> found;
    eventually(
        [&] {
          auto lock = host_->lock();
          for (const auto& e : host_->events)
            if (e.code == code && match(e.text)) found = e.text;
          return found.has_value();
        },
        limit);
    return found;
  }

  std::vector<std::string> events_of(std::int32_t code) {
    auto lock = host_->lock();
    std::vector<std::string> texts;
    for (const auto& e : host_->events)
      if (e.code == code) texts.push_back(e.text);
    return texts;
  }

  // Makes a file in the account's home, owned by the account.
  void give(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    for (fs::path p = path; p != home_ && p.has_relative_path(); p = p.parent_path())
      ASSERT_EQ(::chown(p.c_str(), uid(), gid()), 0) << p;
  }
  uid_t uid() { return static_cast<uid_t>(std::stoul(run("id -u " + shell_word(user_)))); }
  gid_t gid() { return static_cast<gid_t>(std::stoul(run("id -g " + shell_word(user_)))); }

  const fs::path state_ = XRDP_LOGIN_STATE_DIR;
  std::string port_, user_, password_, display_;
  fs::path home_;
  tessel::tls::testing::TempDir cache_;
  tessel::tls::testing::ScopedEnv cache_home_{"XDG_CACHE_HOME", (cache_.path / "cache").string()};
  tessel::tls::testing::ScopedEnv roots_{"SSL_CERT_FILE", (state_ / "cert.pem").string()};
  fs::path log_ = cache_.path / "session.log";
  std::unique_ptr<RecordingHost> host_ = std::make_unique<RecordingHost>();
  OrvexSession* handle_ = nullptr;
};

TEST_F(ClipboardLive, TextBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string from_session = "Привет из сессии: буфер обмена";
  const std::string from_host = "Ёлка и ёжик с клиента";

  // xclip stays in the background as the selection's owner until the channel server takes it.
  in_session("xclip -selection clipboard -i >/dev/null 2>&1", from_session);
  EXPECT_TRUE(wait_event(
      ORVEX_EVENT_CLIPBOARD_TEXT, [&](const std::string& t) { return t == from_session; }, std::chrono::seconds(30)))
      << "the session's text never arrived as event 5";

  orvex_session_clipboard_set(handle_, from_host.c_str());
  // Until the server has taken the offer the session still pastes the previous text.
  std::string pasted;
  EXPECT_TRUE(eventually(
      [&] {
        pasted = in_session("timeout 10 xclip -selection clipboard -o 2>/dev/null");
        return pasted == from_host;
      },
      std::chrono::seconds(30)))
      << "pasted in the session: " << pasted;

  const std::string logged = read_file(log_);
  EXPECT_NE(logged.find("cliprdr"), std::string::npos) << "the channel's log was not captured";
  for (const std::string& text : {from_session, from_host}) EXPECT_EQ(logged.find(text), std::string::npos);
}

// Lines copied in the session arrive with the local line ends, whatever the server puts on the
// wire (the session log counts the CR LF line ends it received).
TEST_F(ClipboardLive, ClipboardLineEndsArriveAsLF) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string lines = "line1\nline2\n\nline4 " + std::to_string(::getpid()) + "\n";
  in_session("xclip -selection clipboard -i >/dev/null 2>&1", lines);
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_event(
      ORVEX_EVENT_CLIPBOARD_TEXT, [&](const std::string& t) { return t.starts_with("line1"); },
      std::chrono::seconds(30)))
      << "the session's lines never arrived as event 5";
  for (const auto& text : events_of(ORVEX_EVENT_CLIPBOARD_TEXT))
    if (text.starts_with("line1")) seen.push_back(text);
  EXPECT_EQ(seen, std::vector<std::string>{lines});
  // What the server put on the wire, for whoever reads the output.
  const std::string logged = read_file(log_);
  for (std::size_t at = logged.find("Clipboard text from Windows bytes="); at != std::string::npos;
       at = logged.find("Clipboard text from Windows bytes=", at + 1))
    std::cout << "received: " << logged.substr(at, logged.find('\n', at) - at) << "\n";
}

// xrdp's channel server offers the files of a copied list and leaves folders out (a list of only a
// folder arrives empty), so two files from different folders stand for a copied set here; folders
// in a list are the headless tests' part.
TEST_F(ClipboardLive, FilesCopiedInTheSessionAreDownloaded) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Larger than two ranges, so that the download takes several requests and reports progress.
  const std::string big = random_bytes((std::size_t{5} << 19) + 77, 1);
  const std::string small = "Отчёт за квартал\n";
  const fs::path copied = home_ / "copied";
  ASSERT_NO_FATAL_FAILURE(give(copied / "report.bin", big));
  ASSERT_NO_FATAL_FAILURE(give(copied / "Папка" / "Отчёт.txt", small));

  const std::string uris =
      "file://" + (copied / "report.bin").string() + "\r\nfile://" + (copied / "Папка" / "Отчёт.txt").string() + "\r\n";
  in_session("xclip -selection clipboard -t text/uri-list -i >/dev/null 2>&1", uris);

  auto ready = wait_event(
      ORVEX_EVENT_CLIPBOARD_FILES, [](const std::string&) { return true; }, std::chrono::seconds(40));
  ASSERT_TRUE(ready) << "no event 6; progress: " << testing::PrintToString(events_of(ORVEX_EVENT_CLIPBOARD_PROGRESS));
  const auto files = nlohmann::json::parse(*ready).at("files").get<std::vector<std::string>>();
  ASSERT_EQ(files.size(), 2u) << *ready;
  const fs::path file = files[0], other = files[1];
  EXPECT_EQ(file.filename(), "report.bin");
  EXPECT_EQ(other.filename(), "Отчёт.txt");
  // Both in one batch folder of this session's own folder under the download root.
  const fs::path root = cache_.path / "cache" / "Orvex Client" / "clipboard";
  EXPECT_EQ(file.parent_path().parent_path().parent_path(), root) << file;
  EXPECT_EQ(other.parent_path(), file.parent_path());
  EXPECT_TRUE(read_file(file) == big) << "the downloaded file differs";
  EXPECT_EQ(read_file(other), small);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Progress: the start at 0, then rising in steps with the file's name, never an error.
  const std::uint64_t total = big.size() + small.size();
  std::uint64_t last = 0;
  std::size_t reports = 0;
  for (const auto& text : events_of(ORVEX_EVENT_CLIPBOARD_PROGRESS)) {
    const auto j = nlohmann::json::parse(text);
    ASSERT_FALSE(j.contains("error")) << text;
    EXPECT_EQ(j.at("total").get<std::uint64_t>(), total) << text;
    EXPECT_GE(j.at("done").get<std::uint64_t>(), last) << text;
    if (reports > 0) {
      EXPECT_EQ(j.at("name"), "report.bin") << text;
    }
    last = j.at("done").get<std::uint64_t>();
    ++reports;
  }
  EXPECT_GE(reports, 3u);
  EXPECT_GT(last, 0u);
}

TEST_F(ClipboardLive, AHostFilePastedInTheSessionReadsTheSame) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string bytes = random_bytes((std::size_t{3} << 20) + 5, 3);
  const fs::path local = cache_.path / "host file.bin";
  write_file(local, bytes);
  const std::string paths = nlohmann::json::array({local.string()}).dump();
  orvex_session_clipboard_set_files(handle_, paths.c_str());

  // Asking for the list makes the channel server fetch it and show the files in its FUSE folder.
  std::string listed;
  ASSERT_TRUE(eventually(
      [&] {
        listed = in_session("timeout 10 xclip -selection clipboard -o -t text/uri-list 2>/dev/null");
        return listed.find("host%20file.bin") != std::string::npos || listed.find("host file.bin") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << "the session never offered the file: " << listed;

  // The channel server's mount lives in its own mount namespace and only its account may read it.
  const std::string chansrv = run("pgrep -u " + shell_word(user_) + " -n xrdp-chansrv");
  ASSERT_FALSE(chansrv.empty()) << "no channel server runs for the account";
  const std::string pid = chansrv.substr(0, chansrv.find('\n'));
  const fs::path in_fuse = home_ / "thinclient_drives" / ".clipboard" / "host file.bin";
  const std::string read = run("timeout 30 nsenter -m -t " + pid + " runuser -u " + shell_word(user_) + " -- cat " +
                               shell_word(in_fuse.string()) + " 2>/dev/null");
  EXPECT_EQ(read.size(), bytes.size());
  EXPECT_TRUE(read == bytes) << "the file read in the session differs";
}

}  // namespace
