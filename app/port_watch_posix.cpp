// The watch on POSIX systems: inotify where the port map is made, and the signal descriptor of
// Ctrl+C.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "interrupt.h"
#include "port_watch.h"
#include "rtl/clock.h"
#include "serial/ports.h"

namespace cli {

namespace {

constexpr int kLongestPollMs = std::numeric_limits<int>::max();
constexpr int kPollMs = 500;

}  // namespace

// What a change of the ports looks like in a watched folder.
constexpr std::uint32_t kPortEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct PortWatch::Impl {
  int inotify = -1;
  bool changeDue = true;
  // Where inotify cannot be had (its limits reached, no memory), or cannot watch a folder: the
  // ports are looked at again every kPollMs instead.
  bool polling = false;
  double nextLookMs = 0;
  int devWatch = -1;
  std::optional<std::string> portDir;
  // While the port folder does not exist: the nearest folder above it that does, watched for
  // the next step of the path to appear.
  int aboveWatch = -1;

  // Watches the port folder where it exists, and otherwise the place where it will appear.
  // Called again after every change: a folder made (or made anew, after it was removed or
  // replaced) is watched from then on; for one watched already nothing changes.
  // False when neither could be watched.
  bool FollowPortDir() {
    if (!portDir) return true;
    for (int look = 0; look < 100; ++look) {
      if (::inotify_add_watch(inotify, portDir->c_str(), kPortEvents) >= 0) {
        StopWatchingAbove();
        return true;
      }
      // The nearest folder above that exists is watched for the next step of the path to
      // appear, merged with what it is watched for already (it may be /dev itself).
      std::string above = *portDir;
      std::string step;
      int watch = -1;
      do {
        step = above;
        above = Parent(above);
        watch = ::inotify_add_watch(inotify, above.c_str(), IN_CREATE | IN_MOVED_TO | IN_MASK_ADD);
      } while (watch < 0 && above != step);
      if (watch < 0) return false;
      if (watch != aboveWatch) StopWatchingAbove();
      aboveWatch = watch;
      // The step may have appeared before the watch was in place; then it is looked at again.
      struct stat found {};
      if (::stat(step.c_str(), &found) != 0) return true;
    }
    return true;
  }

  // The folder a path is in; "/" and "." are their own.
  static std::string Parent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
  }

  void StopWatchingAbove() {
    if (aboveWatch >= 0 && aboveWatch != devWatch) ::inotify_rm_watch(inotify, aboveWatch);
    aboveWatch = -1;
  }
};

PortWatch::PortWatch(bool watchPorts) : impl_(std::make_unique<Impl>()) {
  if (!watchPorts) return;
  impl_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl_->polling = impl_->inotify < 0;
  if (impl_->polling) return;
  impl_->devWatch = ::inotify_add_watch(impl_->inotify, "/dev", kPortEvents);
  impl_->portDir = serial::PortMapSource::FromEnvironment().portDir;
  impl_->polling = !impl_->FollowPortDir() || impl_->devWatch < 0;
}

PortWatch::~PortWatch() {
  if (impl_->inotify >= 0) ::close(impl_->inotify);
}

void PortWatch::Wait(double timeoutMs) {
  std::array<pollfd, 2> fds{{{impl_->inotify, POLLIN, 0}, {InterruptDescriptor(), POLLIN, 0}}};
  // poll takes an int of milliseconds; a longer wait is cut to that and looked at again.
  int timeout =
      timeoutMs < 0 ? -1 : static_cast<int>(std::ceil(std::min(timeoutMs, double{kLongestPollMs})));
  const auto atMost = [&timeout](int limitMs) {
    if (timeout < 0 || timeout > limitMs) timeout = limitMs;
  };
  if (impl_->polling) atMost(kPollMs);
  if (InterruptDescriptor() < 0) atMost(kInterruptLookMs);
  const int ready = ::poll(fds.data(), fds.size(), timeout);
  if (impl_->polling && rtl::MonotonicMs() >= impl_->nextLookMs) {
    impl_->changeDue = true;
    impl_->nextLookMs = rtl::MonotonicMs() + kPollMs;
  }
  if (ready <= 0) return;
  if (fds[0].revents != 0) {
    // Which entry changed does not matter: every COM name is looked at again.
    std::array<char, 4096> events{};
    while (::read(impl_->inotify, events.data(), events.size()) > 0) {
    }
    impl_->changeDue = true;
    if (!impl_->FollowPortDir()) impl_->polling = true;
  }
  // A signal stays in its descriptor until Interrupted reads it.
}

bool PortWatch::ChangeDue() {
  const bool due = impl_->changeDue;
  impl_->changeDue = false;
  return due;
}

}  // namespace cli
