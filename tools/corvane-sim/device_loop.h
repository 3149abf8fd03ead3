// The simulated device's thread: the loop that reads the probes from the master, answers them
// when their delay has passed and ends on a stop request, the answer count, vanishing or a
// failure. SimulatedDevice makes the pty and the link, runs this loop on its thread and keeps
// what the loop reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_sim {

struct Options;
enum class EndReason;

// What the loop reports to the device that runs it, from the loop's thread.
class LoopEvents {
 public:
  // bytes arrived on the master at when.
  virtual void BytesReceived(std::chrono::steady_clock::time_point when, const std::uint8_t* bytes,
                             std::size_t count) = 0;
  // An answer was written; returns the number of probes answered so far.
  virtual unsigned ProbeAnswered() = 0;
  // The loop returned from its wait.
  virtual void WokeUp() = 0;

 protected:
  ~LoopEvents() = default;
};

class DeviceLoop {
 public:
  // The descriptors stay the caller's; log_fd may be -1 for no log.
  DeviceLoop(const Options& options, int master_fd, int wake_fd, int log_fd, LoopEvents& events);

  // Runs until the device ends and returns why; the log's last line says it too.
  EndReason Run();

 private:
  using Clock = std::chrono::steady_clock;

  struct PendingReply {
    Clock::time_point due;
    std::string bytes;
  };

  EndReason Loop();
  // Reads what the master holds (an edge-triggered wake-up must read it all). Returns the reason
  // to end, or EndReason::kRunning to go on.
  EndReason ReadMaster();
  void Take(Clock::time_point now, const std::uint8_t* bytes, std::size_t count);
  void Send(const PendingReply& reply);
  // How long the wait may last: until the next reply is due or the lingering ends; -1: forever.
  int WaitMilliseconds() const;
  // One log line, see README.md; byte < 0: none.
  void Log(Clock::time_point when, std::string_view what, int byte = -1) const;

  const Options& options_;
  const int master_fd_;
  const int wake_fd_;
  const int log_fd_;
  LoopEvents& events_;
  const std::chrono::milliseconds delay_;
  const bool attached_;

  std::deque<PendingReply> pending_;  // in due order: every reply has the same delay
  unsigned probes_ = 0;
  bool port_open_ = false;
  std::optional<Clock::time_point> linger_until_;  // set once the count is answered
};

}  // namespace corvane_sim
