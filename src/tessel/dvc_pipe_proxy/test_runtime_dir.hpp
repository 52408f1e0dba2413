// Test helper: a runtime folder of the test's own, set as XDG_RUNTIME_DIR for the helper's
// lifetime; pipe proxies put their sockets in its "orvex/pipes".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tessel::dvc_pipe_proxy::testing {

// A folder in the test's temporary folder, removed with everything in it at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "pipeproxyXXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

struct RuntimeDir {
  TempDir dir;
  std::filesystem::path pipes = dir.path / "orvex" / "pipes";
  std::optional<std::string> saved;
  RuntimeDir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  }
  ~RuntimeDir() {
    if (saved)
      ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::string pipe(const std::string& name) const { return (pipes / name).string(); }
};

}  // namespace tessel::dvc_pipe_proxy::testing
