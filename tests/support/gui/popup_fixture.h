// Shared pieces of the popup tests: a metrics source with figures set by the
// test, and a fixture with a themed settings sandbox, fresh singletons, a
// scripted prompter and a fake clock.
#pragma once

#include <memory>
#include <optional>

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/prompter.h"
#include "gui/system_metrics.h"
#include "gui/theme_manager.h"
#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"

namespace kestrelvane::test {

// Each getter returns its field as it stands at the call, so a test can change a figure between
// two refreshes or set an optional one to nullopt to play a missing reading.
struct FakeMetrics : SystemMetrics {
  std::optional<double> cpu = 25.0;
  std::optional<double> process_cpu = 3.25;
  int cores = 8;
  std::optional<double> frequency = 2400.4;
  std::optional<std::array<double, 3>> load = std::array<double, 3>{0.5, 1.25, 2.0};
  // The percentage is stored, not computed: 6 of 8 GiB is 75.0, so a test that changes the sizes
  // must change it too.
  std::optional<MemoryFigures> mem = MemoryFigures{8ULL << 30, 2ULL << 30, 6ULL << 30, 75.0};
  std::optional<DiskFigures> disk_figures = DiskFigures{100ULL << 30, 40ULL << 30, 60ULL << 30, 40.0};
  std::optional<ProcessFigures> proc = ProcessFigures{12, 150ULL << 20, 93600.0};
  std::optional<long long> fds = 42;
  std::optional<NetworkCounters> net = NetworkCounters{1048576, 2097152, 1500, 2000};
  std::optional<long long> connections = 2;

  std::optional<double> cpu_percent() override { return cpu; }
  // Taken from mem, so clearing mem empties this reading as well.
  std::optional<double> memory_percent() override { return mem ? std::optional(mem->percent) : std::nullopt; }
  int logical_cpus() override { return cores; }
  std::optional<double> cpu_frequency_mhz() override { return frequency; }
  std::optional<std::array<double, 3>> load_average() override { return load; }
  std::optional<MemoryFigures> memory() override { return mem; }
  // The path is ignored: one set of figures serves every disk asked about.
  std::optional<DiskFigures> disk(const std::filesystem::path&) override { return disk_figures; }
  std::optional<ProcessFigures> process() override { return proc; }
  std::optional<double> process_cpu_percent() override { return process_cpu; }
  std::optional<long long> open_files() override { return fds; }
  std::optional<NetworkCounters> network_io() override { return net; }
  std::optional<long long> external_connections() override { return connections; }
};

class PopupTest : public ThemedTest {
 protected:
  // The members' initialisers have run by now, so prompts already exists when it is installed.
  PopupTest() {
    reset_all_singletons();
    set_prompter(prompts);
  }
  // Runs while prompts and the base's settings sandbox still exist. The prompter is taken out
  // first, then the singletons are reset; ThemedTest's destructor resets them once more.
  ~PopupTest() override {
    set_prompter(nullptr);
    reset_all_singletons();
  }
  // Lets queued answers of the popups' workers arrive.
  template <typename Pred>
  static bool wait_for(Pred pred, int bound_ms = 10000) {
    // Turns the event loop between checks, which a plain sleep would not do. Returns false if pred
    // still fails after bound_ms.
    return QTest::qWaitFor(pred, bound_ms);
  }
  // Returns a copy from the palette at the time of the call; fetch it again after a theme change.
  static std::string colour(const char* token) { return (*theme_manager().palette())[token]; }

  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
  // The constructor installs only the prompter; a test has to pass these metrics on itself.
  std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();
};

}  // namespace kestrelvane::test
