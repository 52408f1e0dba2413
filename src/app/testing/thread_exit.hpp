// The end of a test program of the desktop client waits for the network threads of Qt to be gone.
//
// A network access manager's thread is waited for only until its run ends; the thread then still
// runs its thread-exit handlers, where OpenSSL frees what it keeps per thread (the error queue, the
// random generators). A process that ends in that moment leaves those blocks unreachable, and
// LeakSanitizer reports them as a leak of the test program.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace orvex::testing {

inline bool network_thread_running() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("QNetworkAccessM")) return true;
  }
  return false;
}

// Returns once no such thread is left, or after ten seconds.
inline void wait_for_network_threads() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (network_thread_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace orvex::testing
