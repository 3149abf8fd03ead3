// Monitor benchmark: what the component's event monitor costs and how fast it delivers.
//
//  - Close latency with an idle monitor (the monitor is waiting for line events; nothing
//    arrives);
//  - byte arrival -> OnRxChar: the benchmark plays the device on the pty's master, writes one
//    byte and measures until the handler is entered on the main thread, once with the main
//    thread spinning on rtl::CheckSynchronize and once blocked in rtl::ServeSynchronizeUntil (as
//    an idle message loop is). The reference does the same work by hand: a thread blocked in
//    poll() on the raw port reads the byte and hands it to the main thread through a queue under
//    a mutex and a condition variable, which the main thread spins on or waits for. A thread
//    blocked in poll() that takes the byte itself is the floor;
//  - CPU time of the process while it holds an open, idle port.
// The monitor's share of open + configure + close is measured against the peers in bench_serial.
//
//   bench_monitor [--samples N] [--idle-seconds S]
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "comm/CommPort.h"
#include "rtl/synchronize.h"

namespace {

using bench::Clock;
using namespace std::chrono_literals;

struct Settings {
  std::size_t samples = 300;
  double idleSeconds = 5;
};

// A short, slightly varied pause between samples: the monitor is back in its wait, and the
// samples do not fall into step with a periodic disturbance.
class Pause {
 public:
  void operator()() { std::this_thread::sleep_for(std::chrono::microseconds(dist_(rng_))); }

 private:
  std::mt19937 rng_{12345};
  std::uniform_int_distribution<int> dist_{1000, 2000};
};

std::vector<double> CloseLatencies(comm::TComm& port, std::size_t count) {
  Pause pause;
  std::vector<double> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    port.Open();
    pause();
    const auto start = Clock::now();
    port.Close();
    samples.push_back(bench::MicrosSince(start, Clock::now()));
  }
  return samples;
}

void WriteByte(int master) {
  static const char kByte = 'x';
  if (::write(master, &kByte, 1) != 1) bench::ThrowErrno("write to the master");
}

enum class Pump { Spin, Blocked };

// From the byte written on the master to the entry of OnRxChar on this (the main) thread, count
// samples in each way of pumping, alternately.
struct RxCharSamples {
  std::vector<double> spinning;
  std::vector<double> blocked;
};

// Writes count bytes for each way of pumping, alternately, each after a pause, and times each
// from its write to the moment await(pump, start) returns: when the byte reached this thread.
template <typename Await>
RxCharSamples TimeAlternately(int master, std::size_t count, Await await) {
  Pause pause;
  RxCharSamples samples;
  for (std::size_t i = 0; i < 2 * count; ++i) {
    const Pump pump = i % 2 == 0 ? Pump::Spin : Pump::Blocked;
    pause();
    const auto start = Clock::now();
    WriteByte(master);
    const Clock::time_point entered = await(pump, start);
    (pump == Pump::Spin ? samples.spinning : samples.blocked)
        .push_back(bench::MicrosSince(start, entered));
  }
  return samples;
}

// OnRxChar notes its entry and takes the bytes.
void TimeRxChar(comm::TComm& port, Clock::time_point& entered, bool& delivered) {
  port.SetOnRxChar([&](rtl::TObject*, std::int32_t waiting) {
    entered = Clock::now();
    delivered = true;
    char buffer[64];
    port.Read(buffer, std::min<std::int32_t>(waiting, sizeof buffer));
  });
}

RxCharSamples RxCharLatencies(comm::TComm& port, int master, std::size_t count) {
  Clock::time_point entered{};
  bool delivered = false;
  TimeRxChar(port, entered, delivered);
  port.Open();
  const RxCharSamples samples = TimeAlternately(master, count, [&](Pump pump, auto start) {
    if (pump == Pump::Spin) {
      while (!delivered) {
        rtl::CheckSynchronize();
        if (Clock::now() - start > 2s) throw std::runtime_error("OnRxChar was not called");
      }
    } else {
      rtl::ServeSynchronizeUntil([&] { return delivered; });
    }
    delivered = false;
    return entered;
  });
  port.Close();
  port.SetOnRxChar(nullptr);
  return samples;
}

// A program that follows the component's reference, never calling CheckSynchronize on its own:
// waiting in ServeSynchronizeFor (no loop of its own), or in its own poll() on
// SynchronizeWaitHandle with one CheckSynchronize when it is ready.
enum class Loop { ServeFor, OwnPoll };

std::vector<double> ReferenceLoopLatencies(comm::TComm& port, int master, std::size_t count,
                                           Loop loop) {
  Clock::time_point entered{};
  bool delivered = false;
  TimeRxChar(port, entered, delivered);
  port.Open();
  const rtl::SynchronizeHandle handle = rtl::SynchronizeWaitHandle();
  Pause pause;
  std::vector<double> samples;
  for (std::size_t i = 0; i < count; ++i) {
    pause();
    const auto start = Clock::now();
    WriteByte(master);
    while (!delivered) {
      if (Clock::now() - start > 2s) throw std::runtime_error("OnRxChar was not called");
      if (loop == Loop::ServeFor) {
        rtl::ServeSynchronizeFor(100ms);
      } else {
        pollfd entry{handle, POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0) rtl::CheckSynchronize();
      }
    }
    delivered = false;
    samples.push_back(bench::MicrosSince(start, entered));
  }
  port.Close();
  port.SetOnRxChar(nullptr);
  return samples;
}

// A raw port in raw mode, and a thread blocked in poll() on it for as long as this object lives.
class RawPoller {
 public:
  // handle(now) runs on the polling thread after each wake-up for the port, now being its time.
  RawPoller(const std::string& path, std::function<void(int, Clock::time_point)> handle)
      : port_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!port_) bench::ThrowErrno("open " + path);
    termios settings{};
    ::tcgetattr(port_.get(), &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(port_.get(), TCSANOW, &settings);
    thread_ = std::thread([this, handle = std::move(handle)] {
      while (true) {
        pollfd fds[2] = {{port_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        const auto now = Clock::now();
        if (fds[1].revents != 0) return;
        handle(port_.get(), now);
      }
    });
  }
  ~RawPoller() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  RawPoller(const RawPoller&) = delete;
  RawPoller& operator=(const RawPoller&) = delete;

 private:
  bench::Fd port_;
  bench::Fd stop_;
  std::thread thread_;
};

// The reference for OnRxChar: the poll() thread reads the byte and hands it to this (the main)
// thread through a queue under a mutex and a condition variable, the usual way to bring input
// to a thread that runs the handlers. The main thread spins on the queue or waits for it, in
// turn, as RxCharLatencies pumps.
RxCharSamples HandOffLatencies(const std::string& path, int master, std::size_t count) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<char> queue;
  RawPoller poller(path, [&](int port, Clock::time_point) {
    char buffer[64];
    const ssize_t got = ::read(port, buffer, sizeof buffer);
    if (got <= 0) return;
    std::lock_guard lock(mutex);
    queue.insert(queue.end(), buffer, buffer + got);
    arrived.notify_one();
  });
  return TimeAlternately(master, count, [&](Pump pump, auto start) {
    std::unique_lock lock(mutex);
    if (pump == Pump::Spin) {
      // Looks as a spinning main thread does: the lock only for the look.
      while (queue.empty()) {
        lock.unlock();
        if (Clock::now() - start > 2s) throw std::runtime_error("the byte was not handed over");
        lock.lock();
      }
    } else if (!arrived.wait_for(lock, 2s, [&] { return !queue.empty(); })) {
      throw std::runtime_error("the byte was not handed over");
    }
    const auto entered = Clock::now();
    queue.clear();
    return entered;
  });
}

// The floor: a thread blocked in poll() on the raw port wakes for the byte.
std::vector<double> RawPollLatencies(const std::string& path, int master, std::size_t count) {
  std::atomic<std::int64_t> wokeAt{0};
  RawPoller poller(path, [&](int port, Clock::time_point now) {
    char buffer[64];
    if (::read(port, buffer, sizeof buffer) > 0) wokeAt.store(now.time_since_epoch().count());
  });
  Pause pause;
  std::vector<double> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    pause();
    wokeAt.store(0);
    const auto start = Clock::now();
    WriteByte(master);
    std::int64_t woke = 0;
    while ((woke = wokeAt.load()) == 0) {
      if (Clock::now() - start > 2s) break;
    }
    if (woke != 0) {
      samples.push_back(bench::MicrosSince(start, Clock::time_point(Clock::duration(woke))));
    }
  }
  return samples;
}

struct IdleCost {
  double seconds = 0;
  double cpuSeconds = 0;
  long wakeups = 0;  // context switches of the whole process
};

IdleCost HoldIdle(comm::TComm& port, double seconds) {
  port.Open();
  std::this_thread::sleep_for(100ms);  // past the start-up of the monitor
  rusage before{};
  rusage after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto cpuBefore = corvane_test::ProcessCpuTime();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto cpuAfter = corvane_test::ProcessCpuTime();
  ::getrusage(RUSAGE_SELF, &after);
  const auto end = Clock::now();
  port.Close();
  IdleCost cost;
  cost.seconds = bench::MicrosSince(start, end) / 1e6;
  cost.cpuSeconds = std::chrono::duration<double>(cpuAfter - cpuBefore).count();
  // The main thread's own sleep accounts for one switch.
  cost.wakeups = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
  return cost;
}

int Run(const Settings& settings) {
  corvane_test::PortMap portDir;
  corvane_test::Pty device;
  device.MakeRaw();
  portDir.Link(1, device.portPath());

  comm::TComm port(nullptr);  // as the detector's Comm1: every event monitored
  port.SetDeviceName("COM1");
  comm::TComm quiet(nullptr);
  quiet.SetDeviceName("COM1");
  quiet.SetMonitorEvents(comm::TCommEventType{});

  CloseLatencies(port, 20);  // warm-up
  std::vector<double> closeAll;
  std::vector<double> closeNone;
  for (int round = 0; round < 3; ++round) {
    bench::Append(closeAll, CloseLatencies(port, settings.samples / 3));
    bench::Append(closeNone, CloseLatencies(quiet, settings.samples / 3));
  }

  // In rounds, so that the monitor and the floor are compared in the same minutes: a wake-up's
  // time drifts more over a run than the difference being judged.
  RxCharLatencies(port, device.master(), 10);  // warm-up
  std::vector<double> rxSpin;
  std::vector<double> rxBlocked;
  std::vector<double> rxRaw;
  std::vector<double> refSpin;
  std::vector<double> refBlocked;
  std::vector<double> rxServeFor;
  std::vector<double> rxOwnPoll;
  constexpr std::size_t kRxRounds = 10;
  const std::size_t perRound = std::max<std::size_t>(1, settings.samples / kRxRounds);
  for (std::size_t round = 0; round < kRxRounds; ++round) {
    const RxCharSamples rx = RxCharLatencies(port, device.master(), perRound);
    bench::Append(rxSpin, rx.spinning);
    bench::Append(rxBlocked, rx.blocked);
    const RxCharSamples ref = HandOffLatencies(device.portPath(), device.master(), perRound);
    bench::Append(refSpin, ref.spinning);
    bench::Append(refBlocked, ref.blocked);
    bench::Append(rxRaw, RawPollLatencies(device.portPath(), device.master(), perRound));
    bench::Append(rxServeFor,
                  ReferenceLoopLatencies(port, device.master(), perRound, Loop::ServeFor));
    bench::Append(rxOwnPoll,
                  ReferenceLoopLatencies(port, device.master(), perRound, Loop::OwnPoll));
  }

  const IdleCost idle = HoldIdle(port, settings.idleSeconds);

  const bench::Summary sCloseAll = bench::Summarise(closeAll);
  const bench::Summary sCloseNone = bench::Summarise(closeNone);
  const bench::Summary sSpin = bench::Summarise(rxSpin);
  const bench::Summary sBlocked = bench::Summarise(rxBlocked);
  const bench::Summary sRaw = bench::Summarise(rxRaw);
  const bench::Summary sRefSpin = bench::Summarise(refSpin);
  const bench::Summary sRefBlocked = bench::Summarise(refBlocked);
  const bench::Summary sServeFor = bench::Summarise(rxServeFor);
  const bench::Summary sOwnPoll = bench::Summarise(rxOwnPoll);

  bench::Table table(bench::Item::Monitor, "Event monitor on a pseudo-terminal (" +
                                               std::to_string(settings.samples) + " samples each)");
  auto row = [](const std::string& figure, const bench::Summary& s) {
    bench::Row r = bench::MakeRow(bench::Item::Monitor, figure);
    r.median = bench::FormatMicros(s.median);
    r.p99 = bench::FormatMicros(s.p99);
    return r;
  };
  {
    bench::Row r = row("Close with an idle monitor (all events)", sCloseAll);
    r.comparison = std::string("-");
    r.goal = std::string("median <= 200 us");
    r.verdict = bench::Judge(sCloseAll.median <= 200);
    table.Add(r);
    bench::Row r2 = row("Close with an idle monitor (empty event mask)", sCloseNone);
    r2.comparison = std::string("-");
    r2.goal = std::string("median <= 200 us");
    r2.verdict = bench::Judge(sCloseNone.median <= 200);
    table.Add(r2);
  }
  {
    const auto latency = [&](const std::string& figure, const bench::Summary& ours,
                             const bench::Summary& reference) {
      bench::Row r = row(figure, ours);
      r.comparison = bench::FormatRatio(ours.median / reference.median, "poll() + hand-off");
      r.goal = std::string("<= 1.20x poll() + hand-off");
      r.verdict = bench::Judge(ours.median <= 1.2 * reference.median);
      table.Add(r);
    };
    latency("byte -> OnRxChar, main thread spinning", sSpin, sRefSpin);
    latency("byte -> OnRxChar, main thread blocked in serving", sBlocked, sRefBlocked);
    const auto floor = [&](const std::string& figure, const bench::Summary& s) {
      bench::Row r = row(figure, s);
      r.comparison = bench::FormatRatio(s.median / sRaw.median, "raw poll wake");
      table.Add(r);
    };
    floor("poll() + hand-off to the main thread, spinning", sRefSpin);
    floor("poll() + hand-off to the main thread, blocked", sRefBlocked);
    floor("byte -> OnRxChar, main thread spinning", sSpin);
    floor("byte -> OnRxChar, main thread blocked in serving", sBlocked);
    table.Add(row("byte -> poll() wake, thread on the raw port", sRaw));
    // The reference's two ways: OnRxChar within a millisecond of the raw wake, at the median and
    // at the 99th percentile (a loaded machine's raw wake has a long tail of its own).
    const auto referenceLoop = [&](const std::string& figure, const bench::Summary& s) {
      bench::Row r = row(figure, s);
      r.comparison = bench::FormatRatio(s.median / sRaw.median, "raw poll wake");
      r.goal = std::string("median, p99 <= raw poll wake's + 1 ms");
      r.verdict = bench::Judge(s.median <= sRaw.median + 1000 && s.p99 <= sRaw.p99 + 1000);
      table.Add(r);
    };
    referenceLoop("byte -> OnRxChar, program waiting in ServeSynchronizeFor", sServeFor);
    referenceLoop("byte -> OnRxChar, program's own poll() on SynchronizeWaitHandle", sOwnPoll);
  }
  {
    const double percent = 100 * idle.cpuSeconds / idle.seconds;
    bench::Row r =
        bench::MakeRow(bench::Item::Monitor, "CPU of a process holding an open idle port " +
                                                 bench::Format("%.1f s", idle.seconds));
    r.median = bench::Format("%.3f %%", percent);
    r.comparison = bench::Format("%.1f ms CPU", idle.cpuSeconds * 1000) + ", " +
                   std::to_string(idle.wakeups) + " switches";
    // Nothing wakes an idle monitor: what is left is the measurement's own noise.
    r.goal = std::string("0 % of one core (< 0.05 %)");
    r.verdict = bench::Judge(percent < 0.05);
    table.Add(r);
  }
  table.Print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  return bench::Main("bench_monitor", argc, argv,
                     {bench::CountOption("--samples", "N", settings.samples, 3),
                      bench::NumberOption("--idle-seconds", "S", settings.idleSeconds)},
                     [&] { return Run(settings); });
}
