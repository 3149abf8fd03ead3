// A simulated Corvane device on the far side of a pseudo-terminal.
//
// The device keeps the pty's master and answers the detector's probes on it; the pty's other end
// (its "port path", /dev/pts/N) is what a detector opens, optionally published as DIR/comN so
// that a COM name can be mapped to it. The device never opens the port path itself, so a
// detector's exclusive open (TIOCEXCL, flock) sees no other holder.
//
// One SimulatedDevice runs one thread, the loop of device_loop.h. The constructor creates the pty
// and the link and starts the thread, so the port can be opened as soon as the constructor returns;
// the destructor stops the thread, closes the master and removes the link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device_loop.h"
#include "posix/unique_fd.h"

namespace corvane_sim {

using corvane::UniqueFd;

// How the device answers a probe. A probe is a received "?" (0x3F) or "M" (0x4D); every other
// received byte is recorded and otherwise ignored.
enum class Mode {
  kAnswer,   // "#" to "?" and to "M"
  kAnswerM,  // "#" to "M" only; "?" is ignored
  kOther,    // reply_byte to every probe
  kSilent,   // nothing, ever
  kDelay,    // like kAnswer, with a default delay of kDefaultDelay
  kMore,     // "#" followed by more_bytes to every probe
  kVanish,   // like kAnswer until the vanish_after-th probe, which closes the master unanswered
};

inline constexpr std::chrono::milliseconds kDefaultDelay{250};

// The mode's command-line name ("answer", "answer-m", ...), and back.
std::string_view ModeName(Mode mode);
std::optional<Mode> ModeFromName(std::string_view name);

struct Options {
  Mode mode = Mode::kAnswer;
  // The byte kOther answers with.
  std::uint8_t reply_byte = 0x21;
  // Time from receiving a probe to sending its answer, for every answering mode. Unset: zero,
  // or kDefaultDelay in kDelay.
  std::optional<std::chrono::milliseconds> delay;
  // What kMore sends after its "#".
  std::string more_bytes = "ABC";
  // kVanish: the number of the probe that makes the device disappear (1 = the first).
  unsigned vanish_after = 1;
  // When non-zero, the device ends after answering this many probes: it stops answering and
  // ends when the port is next closed, at the latest after kLinger.
  unsigned count = 0;
  // When not empty, the device plays on this existing line instead of a pseudo-terminal of its
  // own: a serial device (the far end of a null-modem cable, a pty someone else made) or a Unix
  // socket (e.g. the host end of an emulator's UART). Nothing is published then.
  std::filesystem::path attach;
  // When not empty, the port path is published as the symbolic link link_dir/com<port>.
  std::filesystem::path link_dir;
  unsigned port = 1;
  // When not empty, one line per byte received and sent, see README.md.
  std::filesystem::path log_file;
};

// How long a device that has answered its count waits for the port to be closed, so that its
// last answer is not lost with the master.
inline constexpr std::chrono::milliseconds kLinger{1000};

// The answer mode's effective delay.
std::chrono::milliseconds EffectiveDelay(const Options& options);

// Whether a received byte is a probe ("?" or "M").
bool IsProbe(std::uint8_t byte);

// What the device sends for a received byte under options (empty: nothing). kVanish's vanishing
// probe is the device's business, not this function's.
std::string ReplyTo(const Options& options, std::uint8_t received);

struct ReceivedByte {
  std::chrono::steady_clock::time_point when;
  std::uint8_t value;
};

enum class EndReason { kRunning, kStopped, kCountReached, kVanished, kFailed };

class SimulatedDevice : private LoopEvents {
 public:
  // Creates the pty (raw mode, so bytes pass unchanged) and publishes it, or attaches to
  // options.attach (a terminal is put into raw mode at 9600 baud), and starts the thread.
  // Throws std::invalid_argument for unusable options and std::system_error (or
  // std::runtime_error for an occupied link name) when the pty, the link or the log cannot be
  // made; nothing is left behind then.
  explicit SimulatedDevice(Options options);
  // Stops the thread if it still runs, closes the master (the port then hangs up) and removes
  // the link if it still points to this device's port.
  ~SimulatedDevice();

  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  const Options& options() const { return options_; }
  // The pty's port side, e.g. /dev/pts/4, or the line attached to.
  const std::filesystem::path& PortPath() const { return port_path_; }
  // link_dir/com<port>, or empty when nothing is published.
  const std::filesystem::path& LinkPath() const { return link_path_; }
  // The path a detector should open: the link when there is one, else the port path.
  const std::filesystem::path& PublishedPath() const;

  // Asks the thread to end. Async-signal-safe: a signal handler may call it.
  void RequestStop() noexcept;
  // Blocks until the thread has ended (by RequestStop, count, vanishing or failure).
  void Wait();
  // Like Wait, for at most timeout. Returns whether the thread has ended.
  bool WaitFor(std::chrono::milliseconds timeout);
  bool Finished() const;
  EndReason Reason() const;

  // Every byte received so far, oldest first.
  std::vector<ReceivedByte> Received() const;
  // Blocks until at least count bytes have been received or the timeout has passed.
  bool WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;
  // Probes answered so far (answers written; answers dropped on a closed port do not count).
  // The count goes up just after the answer is written, so the port may see the answer first.
  unsigned ProbesAnswered() const;
  // Blocks until at least count probes have been answered or the timeout has passed.
  bool WaitForAnswered(unsigned count, std::chrono::milliseconds timeout) const;

  // For idle measurements: how often the thread has returned from its wait, and the CPU time it
  // has used. An idle device neither wakes nor uses CPU time.
  std::uint64_t Wakeups() const { return wakeups_.load(); }
  std::chrono::nanoseconds ThreadCpuTime() const;

 private:
  // The thread: runs a DeviceLoop, keeping what it reports, then ends the device.
  void Run();
  void BytesReceived(std::chrono::steady_clock::time_point when, const std::uint8_t* bytes,
                     std::size_t count) override;
  unsigned ProbeAnswered() override;
  void WokeUp() override;
  void Finish(EndReason reason);

  Options options_;
  std::filesystem::path port_path_;
  std::filesystem::path link_path_;
  UniqueFd master_;
  UniqueFd wake_read_;  // the thread's wake-up pipe: RequestStop writes, the thread reads
  UniqueFd wake_write_;
  UniqueFd log_;

  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<std::int64_t> final_cpu_ns_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedByte> received_;
  unsigned answered_ = 0;
  EndReason reason_ = EndReason::kRunning;

  std::thread thread_;  // last: started when everything above is ready
  std::thread::native_handle_type native_thread_{};
};

}  // namespace corvane_sim
