// What the tests on real USB serial adapters need: knowing they are in the guest, plugging and
// pulling adapters, the CDC-ACM gadget, and corvane-detect run as a process of its own that a
// test can watch while it runs.
//
// The guest's wiring, made by scripts/qemu/test-usb.sh:
//   ttyS0    the console; a line "corvane-usb: plug ROLE" or "corvane-usb: pull ROLE" on it makes
//            the host plug in or pull out the FTDI adapter of that role (its USB serial number)
//   ttyS1    a UART with nothing attached: silent
//   ttyUSBn  "ftdi-answer" and "ftdi-answer2": a simulated Corvane on the host end (two
//            identical adapters, told apart by serial number and socket); "ftdi-hangup": silent,
//            and pulled out by the host as soon as it receives a byte; "ftdi-silent": silent
//   ttyACM0  the host end of the g_serial gadget while it is loaded; its device end is ttyGS0
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qemu_guest.h"
#include "wait_until.h"

namespace usb_test {

using namespace std::chrono_literals;
using corvane_test::WaitUntil;

inline bool InGuest() { return qemu_guest::InGuest("CORVANE_USB_GUEST", "corvane.usb_guest=1"); }

inline std::string Env(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

// The first line of a sysfs attribute, empty when it cannot be read. Read through the stream, not
// its buffer: an attribute of a device that is going away fails to read (ENODEV), which the
// stream reports as a failure while its buffer would throw.
inline std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

inline bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(folder)) names.emplace_back(entry->d_name);
    ::closedir(folder);
  }
  return names;
}

// The /dev/ttyUSBn of the adapter whose USB serial number is role, or nothing.
inline std::optional<std::string> AdapterPort(const std::string& role) {
  for (const std::string& name : Entries("/sys/class/tty")) {
    if (name.rfind("ttyUSB", 0) != 0) continue;
    char device[PATH_MAX];
    const std::string link = "/sys/class/tty/" + name + "/device";
    if (::realpath(link.c_str(), device) == nullptr) continue;
    // The port's folder sits in the adapter's interface, which sits in the adapter.
    if (ReadLine(std::string(device) + "/../../serial") == role && Exists("/dev/" + name))
      return "/dev/" + name;
  }
  return std::nullopt;
}

// Where the USB device behind the tty NAME is plugged, as the kernel names its sysfs folder
// ("1-2": bus 1, port 2); up is how many folders above the tty's device it sits (2 for an FTDI
// port, which sits in the adapter's interface; 1 for a CDC-ACM interface).
inline std::string UsbLocation(const std::string& name, int up) {
  std::string link = "/sys/class/tty/" + name + "/device";
  for (int i = 0; i < up; ++i) link += "/..";
  char folder[PATH_MAX];
  if (::realpath(link.c_str(), folder) == nullptr) return "";
  const std::string path = folder;
  return path.substr(path.rfind('/') + 1);
}

// Asks the host for a plug or a pull; the console is this program's standard output.
inline void AskHost(const std::string& request) {
  std::printf("\ncorvane-usb: %s\n", request.c_str());
  std::fflush(stdout);
}

// An FTDI adapter plugged in for a test and pulled out again at its end (when it is still there).
class Adapter {
 public:
  explicit Adapter(std::string role) : role_(std::move(role)) {
    AskHost("plug " + role_);
    WaitUntil([&] { return AdapterPort(role_).has_value(); }, 15s);
  }
  ~Adapter() {
    AskHost("pull " + role_);
    WaitUntil([&] { return !AdapterPort(role_).has_value(); }, 15s);
  }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  std::optional<std::string> Port() const { return AdapterPort(role_); }

 private:
  std::string role_;
};

// A program started with its output on a pipe, ended at the latest when the object goes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv)
      : start_(std::chrono::steady_clock::now()) {
    for (const std::string& arg : argv) command_ += " " + arg;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Whether the process has path open right now.
  bool Holds(const std::string& path) const {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    for (const std::string& fd : Entries(dir)) {
      char target[PATH_MAX];
      const ssize_t size = ::readlink((dir + "/" + fd).c_str(), target, sizeof target - 1);
      if (size > 0 && std::string(target, static_cast<std::size_t>(size)) == path) return true;
    }
    return false;
  }

  const std::string& Output() {
    char buffer[512];
    for (ssize_t got; (got = ::read(out_, buffer, sizeof buffer)) > 0;)
      output_.append(buffer, static_cast<std::size_t>(got));
    return output_;
  }

  // Waits for the end, killing the process after limit. Its exit status, -1 when it was killed.
  int Finish(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = WaitUntil(
        [&] {
          Output();
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        limit);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ended_ = true;
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    Output();
    const int exitStatus = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // What the run came to, for the stage's log: the command, its end, its time, its result
    // and the attempts of a JSON document that found a port.
    std::printf("run:%s -> exit %d after %.2f s\n", command_.c_str(), exitStatus, seconds_);
    std::istringstream lines(output_);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("no_such_port") == std::string::npos &&
          (line.find("Corvane at") != std::string::npos ||
           line.find("Failed!") != std::string::npos || line.find("\"ms\"") != std::string::npos))
        std::printf("  %s\n", line.c_str());
    }
    std::fflush(stdout);
    return exitStatus;
  }
  double Seconds() const { return seconds_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
  std::chrono::steady_clock::time_point start_;
  double seconds_ = 0;
  std::string command_;
};

// The CDC-ACM gadget loaded for a test: its host end /dev/ttyACM0 on cdc_acm, its device end
// /dev/ttyGS0. Without a player nothing ever reads what the host end writes: the device is stuck.
class Gadget {
 public:
  enum class Player { None, Corvane };
  explicit Gadget(Player player) {
    const std::string command = "insmod " + Env("CORVANE_GADGET_MODULE", "g_serial.ko") +
                                " use_acm=1 n_ports=1 iSerialNumber=gadget-7 "
                                "iManufacturer=Corvane iProduct=Gadget";
    loaded_ = std::system(command.c_str()) == 0 &&
              WaitUntil([] { return Exists(kHostEnd) && Exists(kDeviceEnd); }, 15s);
    if (loaded_ && player == Player::Corvane) {
      player_.emplace(
          std::vector<std::string>{Env("CORVANE_SIM", "corvane-sim"), "--attach", kDeviceEnd});
      loaded_ = WaitUntil([&] { return player_->Output().find("ready") != std::string::npos; });
    }
  }
  ~Gadget() {
    player_.reset();
    std::system("rmmod g_serial");
    WaitUntil([] { return !Exists(kHostEnd); }, 15s);
  }
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;
  bool Loaded() const { return loaded_; }

  static constexpr const char* kHostEnd = "/dev/ttyACM0";
  static constexpr const char* kDeviceEnd = "/dev/ttyGS0";

 private:
  bool loaded_ = false;
  std::optional<Process> player_;
};

}  // namespace usb_test
