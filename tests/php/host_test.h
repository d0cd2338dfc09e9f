#pragma once

// The host as the window drives it, over a recording pane, with the fixture functions as its
// function folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "function_host.h"
#include "recording_pane.h"
#include "sanitizer.h"

namespace kestrin::testing {

inline const std::string kFixtures = KESTRIN_PHP_FIXTURES;

// Without PHP's allocator (valgrind runs with USE_ZEND_ALLOC=0) there is no memory limit:
// what only the limit ends would never end.
inline bool MemoryLimitEnforced() {
  const char* setting = std::getenv("USE_ZEND_ALLOC");
  return setting == nullptr || std::string_view(setting) != "0";
}

// Writes a function that prints `text`, the SAPI's names and how often OPcache served it, dated
// `age` seconds back (OPcache keeps no file younger than two seconds).
inline void WriteCountedFunction(const std::string& path, const std::string& text, int age) {
  std::ofstream(path) << "<?php $hits = opcache_get_status(true)['scripts'][__FILE__]['hits'] "
                         "?? 'none'; echo '"
                      << text << " ', PHP_SAPI, ' ', php_sapi_name(), \" hits $hits\";";
  const timespec now = {time(nullptr) - age, 0};
  const timespec times[2] = {now, now};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The default run's log after "Execute ...".
inline const std::vector<std::string> kDefaultRun = {"  ... -> x=1, y=2, z=3", "Get $result ...",
                                                     "  ... -> 6"};

class HostTest : public ::testing::Test {
 protected:
  // The start as the window's FormCreate does it, then the fixtures as the function folder.
  void Start() {
    host.PHPEngine().Isolated = isolated;
    host.Start();
    host.SetPhpDir(kFixtures);
  }

  void TearDown() override {
    if (host.PHPEngine().EngineActive()) host.Stop();
  }

  // Runs a function as "start" does and returns the lines the run wrote after "Execute ...".
  std::vector<std::string> Run(std::string_view function,
                               std::string_view variables = "$x=1; $y=2; $z=3;") {
    pane.entries.clear();
    host.Run(function, variables);
    std::vector<std::string> lines = pane.entries;
    for (auto line = lines.begin(); line != lines.end(); ++line) {
      if (*line == "Execute ...") return {line + 1, lines.end()};
    }
    ADD_FAILURE() << "no \"Execute ...\" line";
    return lines;
  }

  // The run that must work after anything else.
  void ExpectDefaultRunWorks() { EXPECT_EQ(Run("default"), kDefaultRun); }

  // Where the engine runs the runs (TPHPEngine::Isolated), as Start sets it.
  bool isolated = false;
  RecordingPane pane;
  FunctionHost host{pane};
};

}  // namespace kestrin::testing
