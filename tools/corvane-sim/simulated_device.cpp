#include "simulated_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace corvane_sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kProbeFirst = '?';
constexpr std::uint8_t kProbeSecond = 'M';
constexpr std::uint8_t kFound = '#';

struct ModeNameEntry {
  Mode mode;
  std::string_view name;
};
constexpr std::array<ModeNameEntry, 7> kModeNames{{
    {Mode::kAnswer, "answer"},
    {Mode::kAnswerM, "answer-m"},
    {Mode::kOther, "other"},
    {Mode::kSilent, "silent"},
    {Mode::kDelay, "delay"},
    {Mode::kMore, "more"},
    {Mode::kVanish, "vanish"},
}};

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool IsProbe(std::uint8_t byte) { return byte == kProbeFirst || byte == kProbeSecond; }

// Raw mode for the port side, set through the master: on Linux the termios requests on a pty
// master act on its slave, so the device never has to open its own port. Read back instead of
// trusting tcsetattr's result, which glibc may report wrongly for ptys.
void MakeRaw(int master_fd) {
  termios settings{};
  if (::tcgetattr(master_fd, &settings) != 0) ThrowErrno("tcgetattr on the pty master");
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  ::tcsetattr(master_fd, TCSANOW, &settings);
  termios back{};
  if (::tcgetattr(master_fd, &back) != 0) ThrowErrno("tcgetattr on the pty master");
  if ((back.c_lflag & (ICANON | ECHO | ISIG)) != 0 || (back.c_oflag & OPOST) != 0 ||
      (back.c_iflag & (ICRNL | IXON)) != 0) {
    throw std::runtime_error("the pty did not take raw mode");
  }
}

// The line of an attached device: a Unix socket is connected to, anything else opened for
// reading and writing; a terminal is put into raw mode.
UniqueFd AttachTo(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) ThrowErrno(path.string());
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
      throw std::invalid_argument(path.string() + ": socket path too long");
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) ThrowErrno("socket");
    // A non-blocking connect to a listening Unix socket completes at once or fails.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ThrowErrno("connect " + path.string());
    return fd;
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) ThrowErrno("open " + path.string());
  // Held as the detector holds a port, so that a scan of this machine's ports finds the
  // device's own end busy instead of reading the device's bytes away.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) ThrowErrno("lock " + path.string());
  if (::isatty(fd.get())) MakeRaw(fd.get());
  return fd;
}

// A link left by a device that was killed points to a pty that no longer exists; it may be
// replaced. Anything else under the name belongs to someone else.
void CreateLink(const std::filesystem::path& port_path, const std::filesystem::path& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    struct stat target {};
    const bool dangling =
        S_ISLNK(st.st_mode) && ::stat(link.c_str(), &target) != 0 && errno == ENOENT;
    if (!dangling) throw std::runtime_error(link.string() + ": already exists");
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) ThrowErrno("unlink " + link.string());
  }
  if (::symlink(port_path.c_str(), link.c_str()) != 0) ThrowErrno("symlink " + link.string());
}

// Removes link only while it still names our port: after we are gone the pty number may be
// reused, and someone may have put their own link there.
void RemoveLinkIfOurs(const std::filesystem::path& port_path, const std::filesystem::path& link) {
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n < 0) return;
  if (std::string_view(target.data(), static_cast<std::size_t>(n)) == port_path.native()) {
    ::unlink(link.c_str());
  }
}

std::int64_t ThreadCpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string_view EndReasonName(EndReason reason) {
  switch (reason) {
    case EndReason::kRunning:
      return "running";
    case EndReason::kStopped:
      return "stopped";
    case EndReason::kCountReached:
      return "count";
    case EndReason::kVanished:
      return "vanished";
    case EndReason::kFailed:
      return "failed";
  }
  return "unknown";
}

}  // namespace

std::string_view ModeName(Mode mode) {
  for (const auto& entry : kModeNames) {
    if (entry.mode == mode) return entry.name;
  }
  return "unknown";
}

std::optional<Mode> ModeFromName(std::string_view name) {
  for (const auto& entry : kModeNames) {
    if (entry.name == name) return entry.mode;
  }
  return std::nullopt;
}

std::chrono::milliseconds EffectiveDelay(const Options& options) {
  if (options.delay) return *options.delay;
  return options.mode == Mode::kDelay ? kDefaultDelay : std::chrono::milliseconds{0};
}

std::string ReplyTo(const Options& options, std::uint8_t received) {
  if (!IsProbe(received)) return {};
  switch (options.mode) {
    case Mode::kAnswer:
    case Mode::kDelay:
    case Mode::kVanish:
      return std::string(1, static_cast<char>(kFound));
    case Mode::kAnswerM:
      return received == kProbeSecond ? std::string(1, static_cast<char>(kFound)) : std::string();
    case Mode::kOther:
      return std::string(1, static_cast<char>(options.reply_byte));
    case Mode::kSilent:
      return {};
    case Mode::kMore:
      return static_cast<char>(kFound) + options.more_bytes;
  }
  return {};
}

SimulatedDevice::SimulatedDevice(Options options) : options_(std::move(options)) {
  if (options_.mode == Mode::kVanish && options_.vanish_after == 0) {
    throw std::invalid_argument("vanish_after must be at least 1");
  }
  if (options_.delay && options_.delay->count() < 0) {
    throw std::invalid_argument("delay must not be negative");
  }

  if (!options_.attach.empty()) {
    if (!options_.link_dir.empty())
      throw std::invalid_argument("an attached line is not published as a link");
    master_ = AttachTo(options_.attach);
    port_path_ = options_.attach;
  } else {
    master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_.valid()) ThrowErrno("posix_openpt");
    if (::grantpt(master_.get()) != 0) ThrowErrno("grantpt");
    if (::unlockpt(master_.get()) != 0) ThrowErrno("unlockpt");
    std::array<char, 256> name{};
    if (const int err = ::ptsname_r(master_.get(), name.data(), name.size()); err != 0) {
      errno = err;
      ThrowErrno("ptsname_r");
    }
    port_path_ = name.data();
    MakeRaw(master_.get());
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) ThrowErrno("pipe2");
  wake_read_ = UniqueFd(pipe_fds[0]);
  wake_write_ = UniqueFd(pipe_fds[1]);

  if (!options_.link_dir.empty()) {
    link_path_ = options_.link_dir / ("com" + std::to_string(options_.port));
    CreateLink(port_path_, link_path_);
  }
  try {
    if (!options_.log_file.empty()) {
      log_ = UniqueFd(::open(options_.log_file.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
      if (!log_.valid()) ThrowErrno("open " + options_.log_file.string());
    }
    thread_ = std::thread([this] { Run(); });
    native_thread_ = thread_.native_handle();
  } catch (...) {
    if (!link_path_.empty()) RemoveLinkIfOurs(port_path_, link_path_);
    throw;
  }
}

SimulatedDevice::~SimulatedDevice() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

const std::filesystem::path& SimulatedDevice::PublishedPath() const {
  return link_path_.empty() ? port_path_ : link_path_;
}

void SimulatedDevice::RequestStop() noexcept {
  const int saved_errno = errno;
  const char byte = 's';
  // A full pipe already holds a wake-up; nothing else can go wrong that we could act on here.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
  errno = saved_errno;
}

void SimulatedDevice::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return reason_ != EndReason::kRunning; });
}

bool SimulatedDevice::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return reason_ != EndReason::kRunning; });
}

bool SimulatedDevice::Finished() const { return Reason() != EndReason::kRunning; }

EndReason SimulatedDevice::Reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

std::vector<ReceivedByte> SimulatedDevice::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool SimulatedDevice::WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool SimulatedDevice::WaitForAnswered(unsigned count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

unsigned SimulatedDevice::ProbesAnswered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::chrono::nanoseconds SimulatedDevice::ThreadCpuTime() const {
  if (!Finished()) {
    // Only while the thread runs: the clock of a thread that has ended names nothing.
    clockid_t clock{};
    timespec ts{};
    if (::pthread_getcpuclockid(native_thread_, &clock) == 0 && ::clock_gettime(clock, &ts) == 0 &&
        !Finished()) {
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  return std::chrono::nanoseconds(final_cpu_ns_.load());
}

namespace {

// The device's log: one line per event, "<seconds>.<microseconds> <what>[ 0x<byte>]", the time
// read from the monotonic clock (the one steady_clock reads), so lines from several processes
// compare.
class Log {
 public:
  explicit Log(int fd) : fd_(fd) {}
  void Line(Clock::time_point when, std::string_view what, int byte = -1) const {
    if (fd_ < 0) return;
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
    const long long seconds = since_epoch.count() / 1'000'000;
    const long long micros = since_epoch.count() % 1'000'000;
    std::array<char, 96> line{};
    int n = 0;
    if (byte >= 0) {
      n = std::snprintf(line.data(), line.size(), "%lld.%06lld %.*s 0x%02x\n", seconds, micros,
                        static_cast<int>(what.size()), what.data(), byte);
    } else {
      n = std::snprintf(line.data(), line.size(), "%lld.%06lld %.*s\n", seconds, micros,
                        static_cast<int>(what.size()), what.data());
    }
    if (n > 0) {
      // One write per line, so a reader never sees half a line; a full disk loses log lines,
      // never the device.
      [[maybe_unused]] const ssize_t ignored =
          ::write(fd_, line.data(), std::min(static_cast<std::size_t>(n), line.size() - 1));
    }
  }

 private:
  int fd_;
};

struct PendingReply {
  Clock::time_point due;
  std::string bytes;
};

// Whether the port side is open now. A master whose slave has been closed polls as POLLHUP
// until the slave is opened again; before the first opening it does not, but then no probe can
// have arrived either.
bool PortOpen(int master_fd) {
  pollfd p{master_fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLHUP) == 0;
}

}  // namespace

// The thread's loop.
//
// The master is watched with an edge-triggered epoll. A level-triggered wait cannot be used:
// while no one has the port open, the master polls as POLLHUP continuously, so poll() would spin
// at full speed between a detector's attempts (measured: ~550,000 wake-ups a second). With an
// edge trigger, a close of the port wakes us once (the read then gives EIO) and the next opener's
// first byte wakes us again; an idle device does not wake at all. Each wake-up reads until EAGAIN
// or EIO, as an edge trigger requires.
void SimulatedDevice::Run() {
  const Log log(log_.get());
  const auto delay = EffectiveDelay(options_);
  const bool attached = !options_.attach.empty();
  EndReason end = EndReason::kFailed;
  try {
    const UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) ThrowErrno("epoll_create1");
    epoll_event master_event{};
    master_event.events = EPOLLIN | EPOLLET;
    master_event.data.fd = master_.get();
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wake_read_.get();
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, master_.get(), &master_event) != 0 ||
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake_read_.get(), &wake_event) != 0) {
      ThrowErrno("epoll_ctl");
    }

    std::deque<PendingReply> pending;  // in due order: every reply has the same delay
    unsigned probes = 0;
    bool port_open = false;
    std::optional<Clock::time_point> linger_until;

    // Returns the reason to end, or kRunning to go on.
    const auto read_master = [&]() -> EndReason {
      std::array<std::uint8_t, 256> buffer{};
      for (;;) {
        const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
        if (n > 0) {
          port_open = true;
          const auto now = Clock::now();
          {
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) received_.push_back({now, buffer[std::size_t(i)]});
          }
          changed_.notify_all();
          for (ssize_t i = 0; i < n; ++i) {
            const std::uint8_t byte = buffer[std::size_t(i)];
            log.Line(now, "rx", byte);
            if (linger_until) continue;  // done answering
            if (IsProbe(byte)) {
              ++probes;
              if (options_.mode == Mode::kVanish && probes == options_.vanish_after) {
                return EndReason::kVanished;
              }
            }
            if (auto reply = ReplyTo(options_, byte); !reply.empty()) {
              pending.push_back({now + delay, std::move(reply)});
            }
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (attached) {
          // An attached line has no opener to come and go: its end is the device's end. A socket
          // whose far side closed reads 0, a serial device that was unplugged fails with EIO.
          if (n == 0) return EndReason::kStopped;
          if (errno == EIO) return EndReason::kVanished;
        }
        if (n < 0 && errno == EIO) {
          // The port has been closed; its last bytes were read above.
          if (port_open) log.Line(Clock::now(), "closed");
          port_open = false;
          if (linger_until) return EndReason::kCountReached;
          return EndReason::kRunning;
        }
        if (n < 0 && errno != EAGAIN) ThrowErrno("read from the pty master");
        return EndReason::kRunning;
      }
    };

    const auto send = [&](const PendingReply& reply) {
      const auto now = Clock::now();
      if (!PortOpen(master_.get())) {
        // A real device answering a closed port reaches no one; writing to the master now
        // would leave the answer waiting for the next opener instead.
        for (const char c : reply.bytes) log.Line(now, "drop", static_cast<std::uint8_t>(c));
        return;
      }
      const ssize_t n = ::write(master_.get(), reply.bytes.data(), reply.bytes.size());
      const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
      for (std::size_t i = 0; i < reply.bytes.size(); ++i) {
        log.Line(now, i < written ? "tx" : "drop", static_cast<std::uint8_t>(reply.bytes[i]));
      }
      if (written == 0) return;
      unsigned answered = 0;
      {
        std::lock_guard lock(mutex_);
        answered = ++answered_;
      }
      changed_.notify_all();
      if (options_.count != 0 && answered >= options_.count) {
        linger_until = now + kLinger;
        pending.clear();
      }
    };

    for (;;) {
      int timeout_ms = -1;
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      if (!pending.empty()) next = pending.front().due;
      if (linger_until && (!next || *linger_until < *next)) next = linger_until;
      if (next) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            wait.count(), 0, std::chrono::milliseconds::rep{60'000}));
      }

      std::array<epoll_event, 4> events{};
      const int ready = ::epoll_wait(epoll.get(), events.data(), int(events.size()), timeout_ms);
      if (ready < 0 && errno != EINTR) ThrowErrno("epoll_wait");
      wakeups_.fetch_add(1);

      EndReason reason = EndReason::kRunning;
      for (int i = 0; i < ready && reason == EndReason::kRunning; ++i) {
        if (events[std::size_t(i)].data.fd == wake_read_.get()) {
          reason = EndReason::kStopped;
        } else {
          reason = read_master();
        }
      }
      if (reason != EndReason::kRunning) {
        end = reason;
        break;
      }
      while (!pending.empty() && pending.front().due <= Clock::now()) {
        const PendingReply reply = std::move(pending.front());
        pending.pop_front();
        send(reply);
      }
      if (linger_until && Clock::now() >= *linger_until) {
        end = EndReason::kCountReached;
        break;
      }
    }
  } catch (const std::exception&) {
    end = EndReason::kFailed;
  }
  log.Line(Clock::now(), std::string("end ") + std::string(EndReasonName(end)));
  Finish(end);
}

// The device disappears: closing the master hangs up the port (its opener sees POLLHUP, EIO on
// write, 0 on read) and makes the port path vanish, so the link is removed with it rather than
// left dangling, as a system removes the links of an unplugged adapter.
void SimulatedDevice::Finish(EndReason reason) {
  master_.Reset();
  if (!link_path_.empty()) RemoveLinkIfOurs(port_path_, link_path_);
  final_cpu_ns_.store(ThreadCpuNow());
  {
    std::lock_guard lock(mutex_);
    reason_ = reason;
  }
  changed_.notify_all();
}

}  // namespace corvane_sim
