#include "simulated_device.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>

#include "device_loop.h"

namespace corvane_sim {

namespace {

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
    if (!fd) ThrowErrno("socket");
    // A non-blocking connect to a listening Unix socket completes at once or fails.
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ThrowErrno("connect " + path.string());
    return fd;
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) ThrowErrno("open " + path.string());
  // Held as the detector holds a port, so that a scan of this machine's ports finds the
  // device's own end busy instead of reading the device's bytes away.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) ThrowErrno("lock " + path.string());
  if (::isatty(fd.Get())) MakeRaw(fd.Get());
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

}  // namespace

bool IsProbe(std::uint8_t byte) { return byte == kProbeFirst || byte == kProbeSecond; }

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
    if (!master_) ThrowErrno("posix_openpt");
    if (::grantpt(master_.Get()) != 0) ThrowErrno("grantpt");
    if (::unlockpt(master_.Get()) != 0) ThrowErrno("unlockpt");
    std::array<char, 256> name{};
    if (const int err = ::ptsname_r(master_.Get(), name.data(), name.size()); err != 0) {
      errno = err;
      ThrowErrno("ptsname_r");
    }
    port_path_ = name.data();
    MakeRaw(master_.Get());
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
      if (!log_) ThrowErrno("open " + options_.log_file.string());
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
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.Get(), &byte, 1);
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

void SimulatedDevice::Run() {
  DeviceLoop loop(options_, master_.Get(), wake_read_.Get(), log_.Get(), *this);
  Finish(loop.Run());
}

void SimulatedDevice::BytesReceived(std::chrono::steady_clock::time_point when,
                                    const std::uint8_t* bytes, std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) received_.push_back({when, bytes[i]});
  }
  changed_.notify_all();
}

unsigned SimulatedDevice::ProbeAnswered() {
  unsigned answered = 0;
  {
    std::lock_guard lock(mutex_);
    answered = ++answered_;
  }
  changed_.notify_all();
  return answered;
}

void SimulatedDevice::WokeUp() { wakeups_.fetch_add(1); }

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
