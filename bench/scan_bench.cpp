// Scan benchmark: the detector's port scan against the times its waits add up to, the time from
// starting the window program to its window on the screen, and the window program's memory;
// corvane-detect --parallel on sixteen silent ports, and how soon --wait finds a new device.
//
// Scans run on the detector's window in this process (headless backend, the code path of the
// window's button) and through the corvane-detect program, which adds the start and end of a
// process. Simulated devices and an empty port map stand for the ports:
//   - a port that cannot be opened: the closing pause, 100 ms;
//   - an automatic scan with no ports at all: 16 x 100 ms;
//   - an open port whose device stays silent: two 500 ms answer waits and the pause, 1.1 s;
//   - an automatic scan with an answering device on COM3: two missing ports, the answer and the
//     pause, 300 ms plus the answer time;
//   - corvane-detect --parallel over 16, 64 and 256 silent ports: one attempt's time, whatever
//     the number of ports, and a processor time that grows with it no faster than linearly.
// The window is timed on the X display in DISPLAY (run.sh starts a virtual one): from the start
// of the program to the map of a top-level window with the detector's title.
//
//   bench_scan [--repeat N]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "f_PC2CorvaneDector.h"
#include "simulated_device.h"
#include "vcl/forms.h"
#include "x11_close_request.h"

extern char** environ;

namespace {

using bench::Clock;
using namespace std::chrono_literals;

constexpr const char* kWindowTitle = "Detect PC to Corvane Connection";

// ---------------------------------------------------------------------------------------------
// Child processes

struct Exit {
  int status = -1;
  double wallMicros = 0;
  long maxRssKb = 0;
  double cpuMicros = 0;  // user and system time of the child
  long switches = 0;     // its context switches, voluntary and not
};

double Micros(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

// Starts program with args; overrides are NAME=VALUE entries put over the environment. The
// child's output goes to /dev/null, or its stdout to stdoutFd when one is given.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& overrides,
            int stdoutFd = -1) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& o : overrides) {
      const std::string name = o.substr(0, o.find('=') + 1);
      if (text.compare(0, name.size(), name) == 0) replaced = true;
    }
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), overrides.begin(), overrides.end());

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    bench::ThrowErrno("posix_spawn " + args[0]);
  }
  return pid;
}

// Runs a program to its end and times it from start to reaped end.
Exit RunToEnd(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = Spawn(args, {});
  Exit result;
  rusage usage{};
  if (::wait4(pid, &result.status, 0, &usage) != pid) bench::ThrowErrno("wait4");
  result.wallMicros = bench::MicrosSince(start, Clock::now());
  result.maxRssKb = usage.ru_maxrss;
  result.cpuMicros = Micros(usage.ru_utime) + Micros(usage.ru_stime);
  result.switches = usage.ru_nvcsw + usage.ru_nivcsw;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Scenarios

struct Scenario {
  std::string name;
  std::optional<std::string> port;  // the port box text; none: automatic scan
  std::optional<corvane_sim::Mode> device;
  unsigned devicePort = 0;
  double nominalMs = 0;
  bool answerTimeAdds = false;  // the nominal time includes the device's answer
  bool expectFound = false;
  std::size_t inProcessRuns = 0;
  std::size_t programRuns = 0;
};

// The device's answer time as a raw reader sees it: write "?", wait for "#".
double AnswerMicros(const std::string& path) {
  bench::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!fd) bench::ThrowErrno("open " + path);
  termios settings{};
  ::tcgetattr(fd.get(), &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(fd.get(), TCSANOW, &settings);
  std::vector<double> samples;
  for (int i = 0; i < 50; ++i) {
    char byte = '?';
    const auto start = Clock::now();
    if (::write(fd.get(), &byte, 1) != 1) bench::ThrowErrno("write");
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) throw std::runtime_error("the simulated device did not answer");
    if (::read(fd.get(), &byte, 1) != 1) bench::ThrowErrno("read");
    samples.push_back(bench::MicrosSince(start, Clock::now()));
  }
  return bench::Summarise(samples).median;
}

double ThreadCpuMicros() { return static_cast<double>(corvane_test::ThreadCpuTime().count()); }

class Detector {
 public:
  Detector() : application_(vcl::BackendKind::Headless) {
    vcl::Application->Initialize();
    vcl::Application->CreateForm(fPC2CorvaneDetector);
    form_ = fPC2CorvaneDetector;
    // Each port attempt begins where the scan shows the port's name.
    vcl::SetChangeObserver(
        [this](const vcl::TControl& control, vcl::Property property, const std::string&) {
          if (&control == form_->cbPort && property == vcl::Property::Text && scanning_) {
            portStarts_.push_back(Clock::now());
          }
        });
  }
  ~Detector() { vcl::SetChangeObserver(nullptr); }
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The time of each port of the last scan but its last one, in microseconds.
  std::vector<double> PortTimes() const {
    std::vector<double> times;
    for (std::size_t i = 1; i < portStarts_.size(); ++i) {
      times.push_back(bench::MicrosSince(portStarts_[i - 1], portStarts_[i]));
    }
    return times;
  }

  // Sets the window up as a user would (the check box, then the port box) and runs one scan.
  std::pair<double, bool> Scan(const std::optional<std::string>& port) {
    const bool automatic = !port;
    if (form_->cbAutoSelectCOMPort->Checked() != automatic) form_->cbAutoSelectCOMPort->UserClick();
    if (port) form_->cbPort->UserEdited(*port);
    portStarts_.clear();
    scanning_ = true;
    const double cpuBefore = ThreadCpuMicros();
    const auto start = Clock::now();
    const bool found = form_->DetectConnection();
    const auto end = Clock::now();
    cpuMicros_ += ThreadCpuMicros() - cpuBefore;
    scanning_ = false;
    const double wall = bench::MicrosSince(start, end);
    wallMicros_ += wall;
    return {wall, found};
  }

  // The share of the scans' wall time this thread was on a processor. The scan's waits sleep
  // between two looks at the port, so this is what the looks and the port's opening and
  // closing cost.
  double CpuShare() const { return wallMicros_ > 0 ? cpuMicros_ / wallMicros_ : 0; }

 private:
  vcl::TApplication application_;
  TfPC2CorvaneDetector* form_ = nullptr;
  bool scanning_ = false;
  std::vector<Clock::time_point> portStarts_;
  double cpuMicros_ = 0;
  double wallMicros_ = 0;
};

std::vector<std::string> DetectArgs(const Scenario& scenario) {
  std::vector<std::string> args = {BENCH_DETECT_PROGRAM};
  if (scenario.port) {
    args.push_back("--port");
    args.push_back(*scenario.port);
  }
  return args;
}

// ---------------------------------------------------------------------------------------------
// The window

struct WindowRun {
  double shownMicros = 0;  // start of the program to the map of its window
  long hwmKb = 0;          // VmHWM shortly after the window was shown
  double closeMicros = 0;  // close request to the reaped end
  long maxRssKb = 0;       // over the whole life
  bool closedCleanly = false;
};

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

class XConnection {
 public:
  XConnection() : display_(XOpenDisplay(nullptr)) {}
  ~XConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

bool HasTitle(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
  const bool same = std::strcmp(name, kWindowTitle) == 0;
  XFree(name);
  return same;
}

// Waits for the map of a top-level window with the title; 0 when none came in time.
Window AwaitWindow(Display* display, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && HasTitle(display, event.xmap.window)) {
        return event.xmap.window;
      }
    }
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  return 0;
}

std::optional<WindowRun> StartWindow(Display* display) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);  // drop events of earlier runs
  WindowRun run;
  const auto start = Clock::now();
  // An empty port map: the window must not find any port of this machine.
  const pid_t pid = Spawn({BENCH_WINDOW_PROGRAM}, {"CORVANE_HEADLESS=0"});
  const Window window = AwaitWindow(display, start + 10s);
  run.shownMicros = bench::MicrosSince(start, Clock::now());
  if (window != 0) {
    std::this_thread::sleep_for(300ms);  // drawn and settled
    run.hwmKb = StatusKb(pid, "VmHWM");
  }
  const auto closing = Clock::now();
  if (window != 0) corvane_test::RequestClose(display, window);
  rusage usage{};
  int status = 0;
  while (true) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      run.closedCleanly = window != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    if (Clock::now() - closing > 5s) {
      ::kill(pid, SIGKILL);  // our own child, which did not end on request
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  run.closeMicros = bench::MicrosSince(closing, Clock::now());
  run.maxRssKb = usage.ru_maxrss;
  XSelectInput(display, DefaultRootWindow(display), NoEventMask);
  if (window == 0) return std::nullopt;
  return run;
}

double MedianOf(const std::vector<double>& values) { return bench::Summarise(values).median; }

// ---------------------------------------------------------------------------------------------
// corvane-detect --parallel and --wait

// The time of silent ports tried at once: one attempt (two 500 ms waits and the 100 ms pause)
// and, for sixteen, the opening and closing around it.
constexpr double kAttemptNominalMs = 1100;
constexpr double kParallelNominalMs = 1200;

// Silent simulated devices on COM1..COMcount of a port map of their own.
class SilentPorts {
 public:
  explicit SilentPorts(unsigned count) {
    for (unsigned port = 1; port <= count; ++port) {
      corvane_sim::Options options;
      options.mode = corvane_sim::Mode::kSilent;
      options.link_dir = portDir_.path();
      options.port = port;
      devices_.push_back(std::make_unique<corvane_sim::SimulatedDevice>(options));
    }
  }

 private:
  corvane_test::PortMap portDir_;
  std::vector<std::unique_ptr<corvane_sim::SimulatedDevice>> devices_;
};

// Runs of corvane-detect over silent ports: wall time, processor time, context switches.
struct SilentRuns {
  bench::Summary wall;
  bench::Summary cpu;
  bench::Summary switches;
};
SilentRuns RunOverSilentPorts(const std::vector<std::string>& args, std::size_t runs) {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> switches;
  for (std::size_t i = 0; i < runs; ++i) {
    const Exit exit = RunToEnd(args);
    if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 1)
      throw std::runtime_error("corvane-detect found a device among silent ports");
    wall.push_back(exit.wallMicros);
    cpu.push_back(exit.cpuMicros);
    switches.push_back(static_cast<double>(exit.switches));
  }
  return {bench::Summarise(wall), bench::Summarise(cpu), bench::Summarise(switches)};
}

// Sixteen silent ports, tried in order and all at once by the program.
void AddParallelRows(bench::Table& table, std::size_t repeat, double startupMicros) {
  const SilentPorts ports(16);
  const bench::Summary inOrder = RunOverSilentPorts({BENCH_DETECT_PROGRAM}, repeat).wall;
  const bench::Summary atOnce =
      RunOverSilentPorts({BENCH_DETECT_PROGRAM, "--parallel"}, 5 * repeat).wall;

  bench::Row r = bench::MakeRow(bench::Item::Scan, "16 silent ports, corvane-detect in order");
  r.median = bench::FormatMicros(inOrder.median);
  r.p99 = bench::FormatSpread(inOrder);
  r.comparison = bench::FormatRatio(inOrder.median / atOnce.median, "--parallel");
  table.Add(r);
  const double ratio = (atOnce.median - startupMicros) / (kParallelNominalMs * 1000);
  bench::Row p = bench::MakeRow(bench::Item::Scan, "16 silent ports, corvane-detect --parallel");
  p.median = bench::FormatMicros(atOnce.median);
  p.p99 = bench::FormatSpread(atOnce);
  p.comparison = bench::Format("%.3fx of 1200 ms w/o start", ratio) +
                 bench::Format(" (%.3fx of the 1100 ms attempt)",
                               (atOnce.median - startupMicros) / (kAttemptNominalMs * 1000));
  p.goal = std::string("<= 1.05x nominal");
  p.verdict = bench::Judge(ratio <= 1.05);
  table.Add(p);
}

// 64 and 256 silent ports at once (--ports 1-64, 1-256): the wall time of 256 against the one
// attempt, and how the processor time grows from 64 to 256 (linear growth: 4x; a cost per
// port that grows with the number of ports makes it 16x).
void AddWideParallelRows(bench::Table& table, std::size_t repeat, double startupMicros) {
  const SilentPorts ports(256);
  const SilentRuns of64 =
      RunOverSilentPorts({BENCH_DETECT_PROGRAM, "--parallel", "--ports", "1-64"}, 5 * repeat);
  const SilentRuns of256 =
      RunOverSilentPorts({BENCH_DETECT_PROGRAM, "--parallel", "--ports", "1-256"}, 5 * repeat);
  const auto usage = [](const SilentRuns& runs) {
    return "CPU " + bench::FormatMicros(runs.cpu.median) +
           bench::Format(", %.0f switches", runs.switches.median);
  };

  bench::Row r64 = bench::MakeRow(bench::Item::Scan, "64 silent ports, corvane-detect --parallel");
  r64.median = bench::FormatMicros(of64.wall.median);
  r64.p99 = bench::FormatSpread(of64.wall);
  r64.comparison = usage(of64);
  table.Add(r64);

  const double ratio = (of256.wall.median - startupMicros) / (kAttemptNominalMs * 1000);
  bench::Row r = bench::MakeRow(bench::Item::Scan, "256 silent ports, corvane-detect --parallel");
  r.median = bench::FormatMicros(of256.wall.median);
  r.p99 = bench::FormatSpread(of256.wall);
  r.comparison =
      bench::Format("%.3fx of 1100 ms w/o start", ratio) +
      bench::Format(" (%.3fx with it), ", of256.wall.median / (kAttemptNominalMs * 1000)) +
      usage(of256);
  r.goal = std::string("<= 1.05x nominal");
  r.verdict = bench::Judge(ratio <= 1.05);
  table.Add(r);

  const double growth = of256.cpu.median / of64.cpu.median;
  bench::Row g = bench::MakeRow(bench::Item::Scan, "  CPU of 256 silent ports / CPU of 64");
  g.median = bench::Format("%.2f", growth);
  g.p99 = bench::Format("%.2f", of256.cpu.min / of64.cpu.max) +
          bench::Format("-%.2f", of256.cpu.max / of64.cpu.min);
  g.comparison = std::string("linear: 4");
  g.goal = std::string("<= 5");
  g.verdict = bench::Judge(growth <= 5);
  table.Add(g);
}

// Reads the child's stdout until a line equal to line; false when it ended or 60 s passed.
bool AwaitLine(int fd, std::string& buffer, const std::string& line) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    std::size_t end = 0;
    while ((end = buffer.find('\n')) != std::string::npos) {
      const bool same = buffer.compare(0, end, line) == 0 && end == line.size();
      buffer.erase(0, end + 1);
      if (same) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > deadline || ::poll(&p, 1, 1000) < 0) return false;
    if (p.revents == 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// corvane-detect --wait after an empty first scan: from the link of a new device to the line
// "Found ...", against the device's answer time, the closing pause and 50 ms.
void AddWaitRow(bench::Table& table, std::size_t repeat) {
  std::vector<double> latencies;
  std::vector<double> answers;
  for (std::size_t i = 0; i < 5 * repeat; ++i) {
    corvane_test::PortMap portDir;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) bench::ThrowErrno("pipe2");
    bench::Fd reader(out[0]);
    const pid_t pid = Spawn({BENCH_DETECT_PROGRAM, "--wait=60", "--verbose"}, {}, out[1]);
    ::close(out[1]);
    std::string buffer;
    if (!AwaitLine(reader.get(), buffer, "COM16: no such port"))
      throw std::runtime_error("corvane-detect --wait did not finish its first scan");
    corvane_sim::Options options;
    options.link_dir = portDir.path();
    options.port = 5;
    const auto appeared = Clock::now();  // the link is made at the end of the constructor
    corvane_sim::SimulatedDevice device(options);
    const bool found = AwaitLine(reader.get(), buffer, "Found Corvane at COM5.");
    const auto foundAt = Clock::now();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!found || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("corvane-detect --wait did not find the new device");
    latencies.push_back(bench::MicrosSince(appeared, foundAt));
    answers.push_back(AnswerMicros(device.LinkPath().string()));
  }
  const bench::Summary s = bench::Summarise(latencies);
  const double budget = MedianOf(answers) + 150'000;
  bench::Row r = bench::MakeRow(bench::Item::Scan, "--wait: new port to \"Found ...\"");
  r.median = bench::FormatMicros(s.median);
  r.p99 = bench::FormatSpread(s);
  r.comparison = bench::Format("answer %.2f ms + 100 ms pause", MedianOf(answers) / 1000);
  r.goal = std::string("<= answer + 150 ms");
  r.verdict = bench::Judge(s.median <= budget);
  table.Add(r);
}

int Run(std::size_t repeat) {
  bench::Table table(bench::Item::Scan,
                     "Scan wall time against the nominal time of its waits; window start-up "
                     "and memory");

  std::vector<Scenario> scenarios = {
      {"missing port (--port COM9)", "COM9", std::nullopt, 0, 100, false, false, 9, 3},
      {"auto scan, no ports at all", std::nullopt, std::nullopt, 0, 1600, false, false, 3, 2},
      {"silent open port (--port COM5)", "COM5", corvane_sim::Mode::kSilent, 5, 1100, false, false,
       3, 2},
      {"auto scan, device on COM3", std::nullopt, corvane_sim::Mode::kAnswer, 3, 300, true, true, 9,
       3},
  };

  // Process start and end of corvane-detect, with no scan: what a program run adds.
  std::vector<double> startup;
  {
    corvane_test::PortMap emptyDir;
    RunToEnd({BENCH_DETECT_PROGRAM, "--help"});
    for (int i = 0; i < 5; ++i)
      startup.push_back(RunToEnd({BENCH_DETECT_PROGRAM, "--help"}).wallMicros);
  }
  const double startupMedian = MedianOf(startup);
  long detectRssKb = 0;

  Detector detector;
  for (const Scenario& scenario : scenarios) {
    corvane_test::PortMap portDir;
    std::unique_ptr<corvane_sim::SimulatedDevice> device;
    double nominalMs = scenario.nominalMs;
    if (scenario.device) {
      corvane_sim::Options options;
      options.mode = *scenario.device;
      options.link_dir = portDir.path();
      options.port = scenario.devicePort;
      device = std::make_unique<corvane_sim::SimulatedDevice>(options);
      if (scenario.answerTimeAdds) nominalMs += AnswerMicros(device->LinkPath().string()) / 1000;
    }

    std::vector<double> inProcess;
    std::vector<double> portTimes;  // each port but the last of a scan
    for (std::size_t i = 0; i < scenario.inProcessRuns * repeat; ++i) {
      const auto [micros, found] = detector.Scan(scenario.port);
      if (found != scenario.expectFound) {
        throw std::runtime_error("unexpected scan result: " + scenario.name);
      }
      inProcess.push_back(micros);
      bench::Append(portTimes, detector.PortTimes());
    }
    std::vector<double> program;
    for (std::size_t i = 0; i < scenario.programRuns * repeat; ++i) {
      const Exit exit = RunToEnd(DetectArgs(scenario));
      const bool found = WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0;
      if (found != scenario.expectFound) {
        throw std::runtime_error("unexpected corvane-detect result: " + scenario.name);
      }
      program.push_back(exit.wallMicros);
      detectRssKb = std::max(detectRssKb, exit.maxRssKb);
    }

    const bench::Summary s = bench::Summarise(inProcess);
    const double ratio = s.median / (nominalMs * 1000);
    bench::Row r = bench::MakeRow(bench::Item::Scan, "scan: " + scenario.name);
    r.median = bench::FormatMicros(s.median);
    r.p99 = bench::FormatSpread(s);
    r.comparison = bench::FormatRatio(ratio, "of " + bench::Format("%.1f ms", nominalMs)) +
                   bench::Format(", min %.3fx", s.min / (nominalMs * 1000));
    r.goal = std::string("<= 1.02x nominal");
    r.verdict = bench::Judge(ratio <= 1.02);
    table.Add(r);

    if (portTimes.size() > 1) {
      const bench::Summary t = bench::Summarise(portTimes);
      bench::Row rt = bench::MakeRow(bench::Item::Scan, "  each missing port of that scan");
      rt.median = bench::FormatMicros(t.median);
      rt.p99 = bench::FormatSpread(t);
      rt.comparison = bench::FormatRatio(t.median / 100'000, "of 100 ms");
      table.Add(rt);
    }

    const bench::Summary p = bench::Summarise(program);
    bench::Row rp = bench::MakeRow(bench::Item::Scan, "  corvane-detect process, same scan");
    rp.median = bench::FormatMicros(p.median);
    rp.p99 = bench::FormatSpread(p);
    rp.comparison = bench::FormatRatio(p.median / (nominalMs * 1000), "nominal") + ", " +
                    bench::Format("%.3fx", (p.median - startupMedian) / (nominalMs * 1000)) +
                    " w/o start";
    table.Add(rp);
  }
  {
    bench::Row r = bench::MakeRow(bench::Item::Scan, "scan thread on a processor during the scans");
    r.median = bench::Format("%.1f %%", 100 * detector.CpuShare());
    r.comparison = std::string("the rest: asleep");
    r.goal = std::string("<= 15 %");
    r.verdict = bench::Judge(detector.CpuShare() <= 0.15);
    table.Add(r);
  }
  {
    bench::Row r = bench::MakeRow(bench::Item::Scan, "corvane-detect --help: process start + end");
    r.median = bench::FormatMicros(startupMedian);
    r.p99 = bench::FormatSpread(bench::Summarise(startup));
    r.comparison =
        "peak RSS of scans " + bench::Format("%.1f MB", static_cast<double>(detectRssKb) / 1024);
    table.Add(r);
  }

  AddParallelRows(table, repeat, startupMedian);
  AddWideParallelRows(table, repeat, startupMedian);
  AddWaitRow(table, repeat);

  XConnection x;
  if (x.get() == nullptr) {
    std::fprintf(stderr, "bench_scan: no X display (DISPLAY unset): window figures skipped\n");
  } else {
    corvane_test::PortMap emptyDir;
    StartWindow(x.get());  // warm-up: fonts and libraries into the caches
    std::vector<double> shown;
    std::vector<double> hwm;
    std::vector<double> rss;
    std::vector<double> closing;
    bool clean = true;
    for (std::size_t i = 0; i < 5 * repeat; ++i) {
      const std::optional<WindowRun> run = StartWindow(x.get());
      if (!run) throw std::runtime_error("the detector's window did not appear");
      shown.push_back(run->shownMicros);
      hwm.push_back(static_cast<double>(run->hwmKb));
      rss.push_back(static_cast<double>(run->maxRssKb));
      closing.push_back(run->closeMicros);
      clean = clean && run->closedCleanly;
    }
    const bench::Summary s = bench::Summarise(shown);
    bench::Row r = bench::MakeRow(bench::Item::Scan, "window program: start to window mapped");
    r.median = bench::FormatMicros(s.median);
    r.p99 = bench::FormatSpread(s);
    r.comparison = bench::FormatRatio(s.median / startupMedian, "CLI start");
    table.Add(r);
    bench::Row m =
        bench::MakeRow(bench::Item::Scan, "window program: peak memory (VmHWM when shown)");
    m.median = bench::Format("%.1f MB", MedianOf(hwm) / 1024);
    m.comparison = "whole life " + bench::Format("%.1f MB", MedianOf(rss) / 1024);
    table.Add(m);
    bench::Row c = bench::MakeRow(bench::Item::Scan, "window program: close request to exit");
    c.median = bench::FormatMicros(MedianOf(closing));
    c.comparison = std::string(clean ? "exit status 0" : "did NOT exit cleanly");
    c.verdict = clean ? bench::Verdict::Info : bench::Verdict::Missed;
    table.Add(c);
  }
  table.Print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t repeat = 1;
  return bench::Main("bench_scan", argc, argv, {bench::CountOption("--repeat", "N", repeat)},
                     [&] { return Run(repeat); });
}
