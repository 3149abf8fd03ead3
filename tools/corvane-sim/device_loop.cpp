#include "device_loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "posix/unique_fd.h"
#include "simulated_device.h"

namespace corvane_sim {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Whether the port side is open now. A master whose slave has been closed polls as POLLHUP
// until the slave is opened again; before the first opening it does not, but then no probe can
// have arrived either.
bool PortOpen(int master_fd) {
  pollfd p{master_fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLHUP) == 0;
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

DeviceLoop::DeviceLoop(const Options& options, int master_fd, int wake_fd, int log_fd,
                       LoopEvents& events)
    : options_(options),
      master_fd_(master_fd),
      wake_fd_(wake_fd),
      log_fd_(log_fd),
      events_(events),
      delay_(EffectiveDelay(options)),
      attached_(!options.attach.empty()) {}

EndReason DeviceLoop::Run() {
  EndReason end = EndReason::kFailed;
  try {
    end = Loop();
  } catch (const std::exception&) {
    end = EndReason::kFailed;
  }
  Log(Clock::now(), std::string("end ") + std::string(EndReasonName(end)));
  return end;
}

// The master is watched with an edge-triggered epoll. A level-triggered wait cannot be used:
// while no one has the port open, the master polls as POLLHUP continuously, so poll() would spin
// at full speed between a detector's attempts (measured: ~550,000 wake-ups a second). With an
// edge trigger, a close of the port wakes us once (the read then gives EIO) and the next opener's
// first byte wakes us again; an idle device does not wake at all. Each wake-up reads until EAGAIN
// or EIO, as an edge trigger requires.
EndReason DeviceLoop::Loop() {
  const UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) ThrowErrno("epoll_create1");
  epoll_event master_event{};
  master_event.events = EPOLLIN | EPOLLET;
  master_event.data.fd = master_fd_;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = wake_fd_;
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, master_fd_, &master_event) != 0 ||
      ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0) {
    ThrowErrno("epoll_ctl");
  }

  for (;;) {
    std::array<epoll_event, 4> events{};
    const int ready =
        ::epoll_wait(epoll.Get(), events.data(), int(events.size()), WaitMilliseconds());
    if (ready < 0 && errno != EINTR) ThrowErrno("epoll_wait");
    events_.WokeUp();

    for (int i = 0; i < ready; ++i) {
      const EndReason reason =
          events[std::size_t(i)].data.fd == wake_fd_ ? EndReason::kStopped : ReadMaster();
      if (reason != EndReason::kRunning) return reason;
    }
    while (!pending_.empty() && pending_.front().due <= Clock::now()) {
      const PendingReply reply = std::move(pending_.front());
      pending_.pop_front();
      Send(reply);
    }
    if (linger_until_ && Clock::now() >= *linger_until_) return EndReason::kCountReached;
  }
}

int DeviceLoop::WaitMilliseconds() const {
  std::optional<Clock::time_point> next;
  if (!pending_.empty()) next = pending_.front().due;
  if (linger_until_ && (!next || *linger_until_ < *next)) next = linger_until_;
  if (!next) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      wait.count(), 0, std::chrono::milliseconds::rep{60'000}));
}

EndReason DeviceLoop::ReadMaster() {
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    const ssize_t n = ::read(master_fd_, buffer.data(), buffer.size());
    if (n > 0) {
      port_open_ = true;
      const auto now = Clock::now();
      events_.BytesReceived(now, buffer.data(), std::size_t(n));
      for (ssize_t i = 0; i < n; ++i) {
        const std::uint8_t byte = buffer[std::size_t(i)];
        Log(now, "rx", byte);
        if (linger_until_) continue;  // done answering
        if (IsProbe(byte)) {
          ++probes_;
          if (options_.mode == Mode::kVanish && probes_ == options_.vanish_after) {
            return EndReason::kVanished;
          }
        }
        if (auto reply = ReplyTo(options_, byte); !reply.empty()) {
          pending_.push_back({now + delay_, std::move(reply)});
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (attached_) {
      // An attached line has no opener to come and go: its end is the device's end. A socket
      // whose far side closed reads 0, a serial device that was unplugged fails with EIO.
      if (n == 0) return EndReason::kStopped;
      if (errno == EIO) return EndReason::kVanished;
    }
    if (n < 0 && errno == EIO) {
      // The port has been closed; its last bytes were read above.
      if (port_open_) Log(Clock::now(), "closed");
      port_open_ = false;
      if (linger_until_) return EndReason::kCountReached;
      return EndReason::kRunning;
    }
    if (n < 0 && errno != EAGAIN) ThrowErrno("read from the pty master");
    return EndReason::kRunning;
  }
}

void DeviceLoop::Send(const PendingReply& reply) {
  const auto now = Clock::now();
  if (!PortOpen(master_fd_)) {
    // A real device answering a closed port reaches no one; writing to the master now would
    // leave the answer waiting for the next opener instead.
    for (const char c : reply.bytes) Log(now, "drop", static_cast<std::uint8_t>(c));
    return;
  }
  const ssize_t n = ::write(master_fd_, reply.bytes.data(), reply.bytes.size());
  const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (std::size_t i = 0; i < reply.bytes.size(); ++i) {
    Log(now, i < written ? "tx" : "drop", static_cast<std::uint8_t>(reply.bytes[i]));
  }
  if (written == 0) return;
  const unsigned answered = events_.ProbeAnswered();
  if (options_.count != 0 && answered >= options_.count) {
    linger_until_ = now + kLinger;
    pending_.clear();
  }
}

// "<seconds>.<microseconds> <what>[ 0x<byte>]", the time read from the monotonic clock (the one
// steady_clock reads), so lines from several processes compare.
void DeviceLoop::Log(Clock::time_point when, std::string_view what, int byte) const {
  if (log_fd_ < 0) return;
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
        ::write(log_fd_, line.data(), std::min(static_cast<std::size_t>(n), line.size() - 1));
  }
}

}  // namespace corvane_sim
