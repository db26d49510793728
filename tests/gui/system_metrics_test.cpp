/*
 * Checks a reader of Linux's /proc and /sys figures, first on a fixture tree with known numbers
 * and then on the running machine. The fixture copies that tree to a temporary folder and passes
 * it to the reader as its roots, so a test can remove files without touching the original. The
 * tests on the real machine can check only bounds and differences. A figure that can't be read is
 * an empty optional, which the tests keep apart from zero.
 */
#include "gui/system_metrics.h"
#include "support/fixture_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

// A copy of the fixture folder with this process's descriptors laid out as
// the kernel shows them (links to "socket:[inode]" and to files).
class ProcFixture : public ::testing::Test {
 protected:
  ProcFixture() {
    // The process id and test name keep parallel runs apart. A leftover folder of the same name is
    // removed before the copy.
    root = fs::temp_directory_path() / ("proc-fixture-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::copy(fs::path(kestrelvane::test::fixtures_dir()) / "proc", root, fs::copy_options::recursive);
    fs::create_directories(root / "self" / "fd");
    int fd = 3;
    for (const char* target : {"socket:[1002]", "socket:[1001]", "socket:[1003]", "socket:[1005]", "socket:[1004]",
                               "socket:[1006]", "/dev/null"}) {
      // The links may dangle, as their targets are only read as text. Numbering starts at 3, and
      // the seven links are what open_files() counts.
      fs::create_symlink(target, root / "self" / "fd" / std::to_string(fd++));
    }
  }
  ~ProcFixture() override { fs::remove_all(root); }

  // Each call builds a new reader with no earlier processor sample. Tests that need a previous
  // reading must keep one object.
  ProcSystemMetrics reader() { return ProcSystemMetrics(root.string(), (root / "sys").string()); }

  fs::path root;
};

TEST_F(ProcFixture, EveryFigureFromTheKernelFiles) {
  auto m = reader();
  EXPECT_DOUBLE_EQ(*m.cpu_percent(), 15.0);  // 1500 busy of 10000 since boot
  EXPECT_DOUBLE_EQ(*m.cpu_frequency_mhz(), 1800.0);
  const auto load = m.load_average();
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ((*load)[0], 0.52);
  EXPECT_DOUBLE_EQ((*load)[2], 2.50);

  const auto mem = m.memory();
  ASSERT_TRUE(mem);
  // The kernel gives KiB and the reader gives bytes. Used is total less available: 8192000 -
  // 2048000 = 6144000 KiB, which is 75 %.
  EXPECT_EQ(mem->total, 8192000ULL * 1024);
  EXPECT_EQ(mem->available, 2048000ULL * 1024);
  EXPECT_EQ(mem->used, 6144000ULL * 1024);
  EXPECT_DOUBLE_EQ(mem->percent, 75.0);
  EXPECT_DOUBLE_EQ(*m.memory_percent(), 75.0);

  const auto p = m.process();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->threads, 7);
  EXPECT_EQ(p->resident_bytes, 51200ULL * 1024);
  EXPECT_DOUBLE_EQ(p->uptime_seconds, 93600.0);  // started at boot, up 26 hours
  // 400 ticks of its own over 10000 ticks of two processors.
  EXPECT_DOUBLE_EQ(*m.process_cpu_percent(), 8.0);
  EXPECT_EQ(*m.open_files(), 7);

  const auto net = m.network_io();
  ASSERT_TRUE(net);
  // Traffic is summed over the interfaces, here 1000 and 2097152 bytes received.
  EXPECT_EQ(net->bytes_recv, 1000ULL + 2097152);
  EXPECT_EQ(net->bytes_sent, 1000ULL + 1048576);
  EXPECT_EQ(net->packets_recv, 2010ULL);
  EXPECT_EQ(net->packets_sent, 1510ULL);

  // Established and not loopback: 1002 (IPv4) and 1005 (IPv4 in IPv6); not
  // 1001, 1004, 1006 (loopback), 1003 (closing) or 9999 (another process's).
  EXPECT_EQ(*m.external_connections(), 2);
}

TEST_F(ProcFixture, ProcessorUseIsMeasuredSinceThePreviousReading) {
  // The baseline lives in the reader, so both readings must come from the same object. The first
  // calls only set it.
  auto m = reader();
  m.cpu_percent();
  m.process_cpu_percent();
  // Nothing moved: no use, and never a division by zero.
  EXPECT_DOUBLE_EQ(*m.cpu_percent(), 0.0);
  EXPECT_DOUBLE_EQ(*m.process_cpu_percent(), 0.0);
}

TEST_F(ProcFixture, FrequencyFallsBackToCpuinfo) {
  // The second root doesn't exist, which forces the fallback. Its 2500 can't be confused with the
  // 1800 that the fixture's sys folder gives.
  ProcSystemMetrics m(root.string(), (root / "no-sys").string());
  EXPECT_DOUBLE_EQ(*m.cpu_frequency_mhz(), 2500.0);  // the mean of both processors
}

TEST_F(ProcFixture, MissingFilesGiveNothing) {
  const fs::path empty = root / "empty";
  // The folder exists but is empty, so each figure fails on its own missing file.
  fs::create_directories(empty);
  ProcSystemMetrics m(empty.string(), empty.string());
  EXPECT_FALSE(m.cpu_percent());
  EXPECT_FALSE(m.cpu_frequency_mhz());
  EXPECT_FALSE(m.load_average());
  EXPECT_FALSE(m.memory());
  EXPECT_FALSE(m.process());
  EXPECT_FALSE(m.process_cpu_percent());
  EXPECT_FALSE(m.open_files());
  EXPECT_FALSE(m.network_io());
  EXPECT_FALSE(m.external_connections());
  EXPECT_FALSE(m.disk(empty / "absent"));
}

TEST_F(ProcFixture, UnreadableConnectionTablesGiveNothing) {
  fs::remove(root / "net" / "tcp6");
  // With the IPv6 table gone, only socket 1002 is left to count.
  EXPECT_EQ(*reader().external_connections(), 1);  // one table is enough to count
  fs::remove(root / "net" / "tcp");
  // With both tables gone the answer is unknown, and a 0 would claim that there are no
  // connections.
  EXPECT_FALSE(reader().external_connections());
}

TEST(ProcSystemMetricsReal, LoopbackConnectionsDoNotCount) {
  ProcSystemMetrics m;
  // The machine may have connections of its own, so the test compares with this count and not with
  // zero.
  const auto before = m.external_connections();
  ASSERT_TRUE(before);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initialiser, so the kernel picks a free one, and getsockname()
  // below reads it back for the client.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake for a listening socket, so connect() returns before
  // accept() is called and one thread is enough.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const int served = accept(listener, nullptr, nullptr);
  EXPECT_EQ(m.external_connections(), before);  // two established ends, both loopback
  for (int fd : {served, client, listener}) close(fd);
}

TEST(ProcSystemMetricsReal, PlausibleOnThisMachine) {
  ProcSystemMetrics m;
  EXPECT_GT(m.logical_cpus(), 0);
  const auto mem = m.memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 64ULL << 20);
  EXPECT_LE(mem->used, mem->total);
  const auto cpu = m.cpu_percent();
  ASSERT_TRUE(cpu);
  EXPECT_GE(*cpu, 0.0);
  EXPECT_LE(*cpu, 100.0);
  const auto p = m.process();
  ASSERT_TRUE(p);
  EXPECT_GE(p->threads, 1);
  EXPECT_GT(p->resident_bytes, 1ULL << 20);
  EXPECT_GE(p->uptime_seconds, 0.0);
  // Less than a day, which would fail if the machine's uptime were reported in place of the
  // process's.
  EXPECT_LT(p->uptime_seconds, 86400.0);
  EXPECT_GE(*m.open_files(), 3);
  EXPECT_TRUE(m.network_io());
  EXPECT_TRUE(m.load_average());
  // A missing count becomes -1 and fails the check, where dereferencing an empty optional would be
  // undefined.
  EXPECT_GE(m.external_connections().value_or(-1), 0);
  const auto d = m.disk(fs::current_path());
  ASSERT_TRUE(d);
  EXPECT_GT(d->total, 0ULL);
  EXPECT_LE(d->used, d->total);
}

}  // namespace
}  // namespace kestrelvane
