// libserialport's open + one sp_set_config (9600 8N1, no flow control) + close on a
// pseudo-terminal, timed in its own loop; bench_serial runs it as a child, like the pyserial
// script, and interleaves its rounds with the others.
//
//   bench_libserialport_peer PTY     reads a count per line from stdin, runs that many cycles
//                                    and prints the times (ns) on one line; an empty line or
//                                    end of input ends it
//
// libserialport takes only a port that has an entry under /sys/class/tty, and a pty has none.
// So this program first makes a mount namespace of its own (private: nothing propagates back)
// and binds the pty over such a /dev/ttyS* name there; nothing is opened before the bind is in
// place and the name is seen to lead to the pty, and every opening is checked again to be the
// pty. The machine's own serial ports are never opened: in this namespace their one name that
// is used leads to the pty, and outside it nothing changes. Run with modem_lines_shim preloaded
// (see there): without it sp_open fails on the pty's missing modem lines.
#include <dirent.h>
#include <dlfcn.h>
#include <libserialport.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Refuse(const std::string& why) {
  std::fprintf(stderr, "bench_libserialport_peer: %s\n", why.c_str());
  std::exit(2);
}

dev_t DeviceOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
    Refuse(path + " is not a character device");
  }
  return status.st_rdev;
}

// A ttyS name the library accepts: listed under /sys/class/tty and present in /dev.
std::string SerialName() {
  DIR* dir = ::opendir("/sys/class/tty");
  if (dir == nullptr) Refuse("no /sys/class/tty");
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat status {};
    if (name.rfind("ttyS", 0) == 0 && ::stat(("/dev/" + name).c_str(), &status) == 0) {
      found = "/dev/" + name;
      break;
    }
  }
  ::closedir(dir);
  if (found.empty()) Refuse("no /dev/ttyS* with a /sys/class/tty entry");
  return found;
}

// The pty behind `name` in a mount namespace of this process only.
void BindInPrivateNamespace(const std::string& pty, const std::string& name) {
  if (::unshare(CLONE_NEWNS) != 0) Refuse(std::string("unshare: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Refuse(std::string("making mounts private: ") + std::strerror(errno));
  }
  if (::mount(pty.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Refuse("binding " + pty + " over " + name + ": " + std::strerror(errno));
  }
  if (DeviceOf(name) != DeviceOf(pty)) Refuse(name + " does not lead to the pty");
}

template <typename Function>
Function ShimFunction(const char* symbol) {
  void* found = ::dlsym(RTLD_DEFAULT, symbol);
  if (found == nullptr) Refuse("the modem line shim is not preloaded");
  return reinterpret_cast<Function>(found);
}

void Check(sp_return result, const char* call) {
  if (result != SP_OK) Refuse(std::string(call) + " failed: " + std::to_string(result));
}

std::uint64_t Nanoseconds(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Refuse("usage: bench_libserialport_peer PTY");
  const std::string pty = argv[1];
  const dev_t ptyDevice = DeviceOf(pty);
  const auto answerFor = ShimFunction<void (*)(dev_t)>("bench_shim_answer_for");
  const auto shimTime = ShimFunction<std::uint64_t (*)()>("bench_shim_added_nanoseconds");

  const std::string name = SerialName();
  BindInPrivateNamespace(pty, name);
  answerFor(ptyDevice);

  sp_port* port = nullptr;
  Check(sp_get_port_by_name(name.c_str(), &port), "sp_get_port_by_name");
  sp_port_config* config = nullptr;
  Check(sp_new_config(&config), "sp_new_config");
  Check(sp_set_config_baudrate(config, 9600), "sp_set_config_baudrate");
  Check(sp_set_config_bits(config, 8), "sp_set_config_bits");
  Check(sp_set_config_parity(config, SP_PARITY_NONE), "sp_set_config_parity");
  Check(sp_set_config_stopbits(config, 1), "sp_set_config_stopbits");
  Check(sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE), "sp_set_config_flowcontrol");

  using Clock = std::chrono::steady_clock;
  std::string line;
  while (std::getline(std::cin, line) && !line.empty()) {
    const unsigned long count = std::strtoul(line.c_str(), nullptr, 10);
    std::string samples;
    for (unsigned long i = 0; i < count; ++i) {
      const std::uint64_t shimBefore = shimTime();
      const auto start = Clock::now();
      Check(sp_open(port, SP_MODE_READ_WRITE), "sp_open");
      Check(sp_set_config(port, config), "sp_set_config");
      const auto configured = Clock::now();
      // Outside the clock: the opened device must be the pty.
      int fd = -1;
      struct stat status {};
      Check(sp_get_port_handle(port, &fd), "sp_get_port_handle");
      if (::fstat(fd, &status) != 0 || status.st_rdev != ptyDevice) {
        Refuse("the opened device is not the pty");
      }
      const auto closing = Clock::now();
      Check(sp_close(port), "sp_close");
      const auto end = Clock::now();
      const std::uint64_t shim = shimTime() - shimBefore;
      const std::uint64_t ns = Nanoseconds(configured - start) + Nanoseconds(end - closing);
      if (!samples.empty()) samples += ' ';
      samples += std::to_string(ns > shim ? ns - shim : 0);
    }
    std::cout << samples << std::endl;
  }
  sp_free_config(config);
  sp_free_port(port);
  return 0;
}
