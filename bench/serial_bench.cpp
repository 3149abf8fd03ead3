// Serial benchmark: the component on a pseudo-terminal against its peers.
//
//  - open + configure 9600 8N1 + time-outs + close, side by side in one run: TComm (its event
//    monitor included, since Open always starts it), pyserial (exclusive=True, a Python child
//    that times its own loop), libserialport (information only: a child that times its own loop,
//    see libserialport_peer.cpp; built only where pkg-config finds the library) and a raw termios
//    loop;
//  - the probe round trip "?" -> "#" through the simulated device: TComm Write + InputCount poll
//    + Read against raw termios write/poll/read.
// The measurements run in interleaved rounds so that a busy moment of the machine falls on every
// contender alike.
//
//   bench_serial [--rounds R] [--opens N] [--trips N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "comm/CommPort.h"
#include "serial/serial.h"
#include "simulated_device.h"

extern char** environ;

namespace {

using bench::Clock;

struct Settings {
  std::size_t rounds = 20;  // short rounds: a busy spell of the machine hits every contender
  std::size_t opens = 75;   // per contender and round
  std::size_t trips = 75;   // per contender and round
};

// ---------------------------------------------------------------------------------------------
// Contenders for open + configure + close

void ComponentOpenClose(comm::TComm& port) {
  port.Open();
  port.Close();
}

// The floor: what any POSIX program has to do for the same result.
bench::Fd RawOpenConfigure(const char* path) {
  bench::Fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!fd) bench::ThrowErrno("open");
  if (::ioctl(fd.get(), TIOCEXCL) != 0) bench::ThrowErrno("TIOCEXCL");
  termios settings{};
  if (::tcgetattr(fd.get(), &settings) != 0) bench::ThrowErrno("tcgetattr");
  ::cfmakeraw(&settings);
  ::cfsetspeed(&settings, B9600);
  if (::tcsetattr(fd.get(), TCSANOW, &settings) != 0) bench::ThrowErrno("tcsetattr");
  return fd;
}

void RawOpenClose(const char* path) {
  bench::Fd fd = RawOpenConfigure(path);
  // Exclusive mode would outlive the close while the device keeps the master open.
  ::ioctl(fd.get(), TIOCNXCL);
}

// A peer in a child process that serves rounds on request and times its own loop (see
// pyserial_open_close.py and libserialport_peer.cpp).
class ChildPeer {
 public:
  // program and its arguments; preload, when not empty, goes into the child's LD_PRELOAD only.
  ChildPeer(std::vector<std::string> command, const std::string& preload = {}) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      bench::ThrowErrno("pipe2");
    }
    bench::Fd childIn(toChild[0]);
    bench::Fd childOut(fromChild[1]);
    toChild_ = bench::Fd(toChild[1]);
    fromChild_ = ::fdopen(fromChild[0], "r");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& arg : command) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.emplace_back(*entry);
    }
    if (!preload.empty()) environment.push_back("LD_PRELOAD=" + preload);
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      errno = error;
      bench::ThrowErrno("posix_spawn " + command[0]);
    }
  }

  ~ChildPeer() {
    if (toChild_) {
      static const char kEnd[] = "\n";
      [[maybe_unused]] const ssize_t ignored = ::write(toChild_.get(), kEnd, 1);
      toChild_.Reset();
    }
    if (fromChild_ != nullptr) std::fclose(fromChild_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  pid_t Pid() const { return pid_; }

  // Runs count open-close cycles in the child; empty when the child could not.
  std::optional<std::vector<double>> Run(std::size_t count) {
    const std::string request = std::to_string(count) + "\n";
    if (::write(toChild_.get(), request.data(), request.size()) !=
        static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&line, &capacity, fromChild_);
    std::unique_ptr<char, decltype(&std::free)> owned(line, &std::free);
    if (length <= 0) return std::nullopt;
    std::vector<double> samples;
    char* cursor = line;
    while (true) {
      char* end = nullptr;
      const double ns = std::strtod(cursor, &end);
      if (end == cursor) break;
      samples.push_back(ns / 1000);
      cursor = end;
    }
    if (samples.size() != count) return std::nullopt;
    return samples;
  }

 private:
  pid_t pid_ = -1;
  bench::Fd toChild_;
  FILE* fromChild_ = nullptr;
};

// One contender's open-close samples, all of them and each round's median.
struct Contender {
  std::vector<double> all;
  std::vector<double> roundMedians;

  void Add(const std::vector<double>& samples) {
    bench::Append(all, samples);
    roundMedians.push_back(bench::Summarise(samples).median);
  }

  // Each round's ratio of medians to other's, summarised over the rounds; empty when other did
  // not run in every round.
  std::optional<bench::Summary> RatioTo(const Contender& other) const {
    if (other.roundMedians.size() != roundMedians.size() || roundMedians.empty())
      return std::nullopt;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < roundMedians.size(); ++i) {
      ratios.push_back(roundMedians[i] / other.roundMedians[i]);
    }
    return bench::Summarise(ratios);
  }

  // "ratio TComm / <peer>: <median of the rounds' ratios> (rounds <min>-<max>, n ...)".
  void PrintRatio(const char* peer, const Contender& other, const std::string& load) const {
    const std::optional<bench::Summary> s = RatioTo(other);
    if (!s) {
      std::printf("ratio TComm / %s: unavailable\n", peer);
      return;
    }
    std::printf("ratio TComm / %s: %.2f (rounds %.2f-%.2f, %zu rounds), load average %s\n", peer,
                s->median, s->min, s->max, s->count, load.c_str());
  }
};

// ---------------------------------------------------------------------------------------------
// Probe round trips

constexpr auto kAnswerLimit = std::chrono::seconds(1);

std::vector<double> ComponentRoundTrips(comm::TComm& port, std::size_t count) {
  port.Open();
  std::vector<double> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char reply = '?';
    const auto start = Clock::now();
    port.Write(&reply, 1);
    while (port.InputCount() <= 0) {
      if (Clock::now() - start > kAnswerLimit) throw std::runtime_error("no answer to TComm");
    }
    port.Read(&reply, 1);
    const auto end = Clock::now();
    if (reply != '#') throw std::runtime_error("TComm read something other than '#'");
    samples.push_back(bench::MicrosSince(start, end));
  }
  port.Close();
  return samples;
}

// busy: poll the receive count as the scan does; otherwise sleep in poll() until the answer.
std::vector<double> RawRoundTrips(const char* path, std::size_t count, bool busy) {
  bench::Fd fd = RawOpenConfigure(path);
  std::vector<double> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char reply = '?';
    const auto start = Clock::now();
    if (::write(fd.get(), &reply, 1) != 1) bench::ThrowErrno("write");
    if (busy) {
      int waiting = 0;
      while (::ioctl(fd.get(), FIONREAD, &waiting) == 0 && waiting <= 0) {
        if (Clock::now() - start > kAnswerLimit) throw std::runtime_error("no answer (raw)");
      }
    } else {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) throw std::runtime_error("no answer (raw poll)");
    }
    if (::read(fd.get(), &reply, 1) != 1) bench::ThrowErrno("read");
    const auto end = Clock::now();
    if (reply != '#') throw std::runtime_error("raw read something other than '#'");
    samples.push_back(bench::MicrosSince(start, end));
  }
  ::ioctl(fd.get(), TIOCNXCL);
  return samples;
}

int Run(const Settings& settings) {
  corvane_test::PortMap portDir;

  corvane_sim::Options options;
  options.mode = corvane_sim::Mode::kAnswer;
  options.link_dir = portDir.path();
  options.port = 3;
  corvane_sim::SimulatedDevice device(options);
  const std::string path = device.LinkPath().string();

  // Open-close runs on a pty of its own whose master nobody watches: the simulated device's
  // thread wakes for every close of its port and would add its own noise to every contender.
  corvane_test::Pty plainPty;
  plainPty.MakeRaw();
  portDir.Link(1, plainPty.portPath());
  const std::string plainPath = (portDir.path() / "com1").string();

  comm::TComm allEvents(nullptr);  // as the detector's Comm1: every event monitored
  allEvents.SetDeviceName("COM1");
  comm::TComm probing(nullptr);  // the round trip through the simulated device
  probing.SetDeviceName("COM3");
  comm::TComm probingQuiet(nullptr);
  probingQuiet.SetDeviceName("COM3");
  probingQuiet.SetMonitorEvents(comm::TCommEventType{});

  std::optional<ChildPeer> python;
  python.emplace(std::vector<std::string>{"/usr/bin/python3", BENCH_PYSERIAL_SCRIPT, plainPath});
  if (!python->Run(5)) {
    std::fprintf(stderr, "bench_serial: pyserial is not usable with /usr/bin/python3\n");
    python.reset();
  }
  std::optional<ChildPeer> libserialport;
#ifdef BENCH_LIBSERIALPORT_PEER
  libserialport.emplace(std::vector<std::string>{BENCH_LIBSERIALPORT_PEER, plainPty.portPath()},
                        BENCH_MODEM_LINES_SHIM);
  if (!libserialport->Run(5)) {
    std::fprintf(stderr, "bench_serial: the libserialport peer did not run (see above)\n");
    libserialport.reset();
  }
#endif

  // Warm-up: caches, the first thread creation, the interpreter's imports.
  for (int i = 0; i < 50; ++i) {
    ComponentOpenClose(allEvents);
    RawOpenClose(plainPath.c_str());
  }

  Contender ours;
  Contender raw;
  Contender pyserial;
  Contender lsp;
  for (std::size_t round = 0; round < settings.rounds; ++round) {
    ours.Add(bench::TimeEach(settings.opens, [&] { ComponentOpenClose(allEvents); }));
    raw.Add(bench::TimeEach(settings.opens, [&] { RawOpenClose(plainPath.c_str()); }));
    if (libserialport) {
      if (auto samples = libserialport->Run(settings.opens)) lsp.Add(*samples);
    }
    if (python) {
      if (auto samples = python->Run(settings.opens)) pyserial.Add(*samples);
    }
  }
  python.reset();
  libserialport.reset();

  std::vector<double> tripsOurs;
  std::vector<double> tripsQuiet;
  std::vector<double> tripsRawPoll;
  std::vector<double> tripsRawBusy;
  RawRoundTrips(path.c_str(), 20, false);  // warm-up
  ComponentRoundTrips(probing, 20);
  for (std::size_t round = 0; round < settings.rounds; ++round) {
    bench::Append(tripsOurs, ComponentRoundTrips(probing, settings.trips));
    bench::Append(tripsQuiet, ComponentRoundTrips(probingQuiet, settings.trips));
    bench::Append(tripsRawPoll, RawRoundTrips(path.c_str(), settings.trips, false));
    bench::Append(tripsRawBusy, RawRoundTrips(path.c_str(), settings.trips, true));
  }

  const bench::Summary sOurs = bench::Summarise(ours.all);
  const bench::Summary sRaw = bench::Summarise(raw.all);
  const bench::Summary sPy = bench::Summarise(pyserial.all);
  const bench::Summary sLsp = bench::Summarise(lsp.all);
  const bench::Summary tOurs = bench::Summarise(tripsOurs);
  const bench::Summary tQuiet = bench::Summarise(tripsQuiet);
  const bench::Summary tPoll = bench::Summarise(tripsRawPoll);
  const bench::Summary tBusy = bench::Summarise(tripsRawBusy);

  bench::Table table(bench::Item::Serial,
                     "Serial on a pseudo-terminal: open + configure 9600 8N1 + time-outs + "
                     "close, and the probe round trip (" +
                         std::to_string(settings.rounds) + " interleaved rounds)");
  auto row = [](const std::string& figure, const bench::Summary& s) {
    bench::Row r = bench::MakeRow(bench::Item::Serial, figure);
    r.median = bench::FormatMicros(s.median);
    r.p99 = bench::FormatMicros(s.p99);
    return r;
  };

  {
    // The floor is what a user could feel: an opening and closing stays a thousandth of the
    // scan's 100 ms closing pause. Waiting for the monitor's thread in Close costs a thread
    // wake-up that a library without a monitor never pays, so pyserial is a reference only.
    bench::Row r = row("TComm open-close (monitor incl., all events)", sOurs);
    r.items.push_back(bench::Item::Monitor);  // also the monitor's figure against the peers
    if (const std::optional<bench::Summary> ratio = ours.RatioTo(pyserial)) {
      r.comparison = bench::FormatRatio(ratio->median, "pyserial");
    } else {
      r.comparison = std::string("pyserial unavailable");
    }
    r.goal = std::string("median <= 100 us");
    r.verdict = bench::Judge(sOurs.median <= 100);
    table.Add(r);
    bench::Row r2 = row("TComm open-close (monitor incl., all events)", sOurs);
    r2.comparison = bench::FormatRatio(sOurs.median / sRaw.median, "raw termios");
    table.Add(r2);
    if (sLsp.count > 0) {
      bench::Row r3 = row("TComm open-close (monitor incl., all events)", sOurs);
      r3.comparison = bench::FormatRatio(sOurs.median / sLsp.median, "libserialport");
      table.Add(r3);
    }
  }
  if (sLsp.count > 0) {
    bench::Row r = row("libserialport open + sp_set_config + close", sLsp);
    r.comparison = bench::FormatRatio(sLsp.median / sRaw.median, "raw termios");
    table.Add(r);
  }
  if (sPy.count > 0) {
    bench::Row r = row("pyserial 3.5 open-close (exclusive=True)", sPy);
    r.comparison = bench::FormatRatio(sPy.median / sRaw.median, "raw termios");
    table.Add(r);
  }
  table.Add(row("raw termios open-close (TIOCEXCL, cfmakeraw, 9600)", sRaw));
  {
    bench::Row r = row("round trip TComm: Write, InputCount poll, Read", tOurs);
    r.comparison = bench::FormatRatio(tOurs.median / tPoll.median, "raw poll");
    table.Add(r);
  }
  {
    bench::Row r = row("round trip TComm, empty event mask", tQuiet);
    r.comparison = bench::FormatRatio(tQuiet.median / tPoll.median, "raw poll");
    table.Add(r);
  }
  table.Add(row("round trip raw termios: write, poll(), read", tPoll));
  {
    bench::Row r = row("round trip raw termios: write, FIONREAD spin, read", tBusy);
    r.comparison = bench::FormatRatio(tBusy.median / tPoll.median, "raw poll");
    table.Add(r);
  }
  table.Print();
  // TComm against each peer round by round: the spread says how far one quiet or busy moment
  // moves the ratio.
  const std::string load = bench::Table::LoadAverage();
  ours.PrintRatio("pyserial", pyserial, load);
  ours.PrintRatio("raw termios", raw, load);
  ours.PrintRatio("libserialport", lsp, load);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  return bench::Main("bench_serial", argc, argv,
                     {bench::CountOption("--rounds", "R", settings.rounds),
                      bench::CountOption("--opens", "N", settings.opens),
                      bench::CountOption("--trips", "N", settings.trips)},
                     [&] { return Run(settings); });
}
