/*
 * Writes results to stdout and progress to stderr. Output passes the outcome of its stdio calls to
 * Check, which keeps the first error; later writes are then skipped and Finish reports it, so
 * Finish has to come last. ProgressLine remembers how wide its line is, to overwrite or wipe it.
 */
#include "cli_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace cli {

void ReserveStandardStreams() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    // Going up from 0 matters: open returns the lowest free number, which is then normally fd
    // itself.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only /dev/null: reading gives nothing, writing fails with EBADF.
    const int held = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
#endif
}

void Output::Write(std::string_view text) {
  if (error_ != 0 || text.empty()) return;
  Check(std::fwrite(text.data(), 1, text.size(), stdout) == text.size());
}

void Output::Line(std::string_view text) {
  Write(text);
  Write("\n");
  if (error_ == 0) Check(std::fflush(stdout) == 0);
}

bool Output::Finish() {
  if (error_ == 0) Check(std::fflush(stdout) == 0 && !std::ferror(stdout));
  if (error_ == 0) return true;
  std::fprintf(stderr, "%s: cannot write the output: %s\n", program_.c_str(),
               std::strerror(error_));
  return false;
}

void Output::Check(bool ok) {
  // Zero means "no failure", so EIO stands in when errno was not set.
  if (!ok && error_ == 0) error_ = errno != 0 ? errno : EIO;
}

namespace {

bool StderrIsATerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace

ProgressLine::ProgressLine(bool wanted) : shown_(wanted && StderrIsATerminal()) {}

// Carriage return and spaces wipe the line on every terminal, Windows' console without its
// VT mode included; an erase sequence would need that mode.
void ProgressLine::Show(std::string_view text) {
  if (!shown_) return;
  std::string line(1, '\r');
  line.append(text);
  // Spaces cover what is left of a longer text: after 10 characters, a text of 6 gets 4.
  if (text.size() < width_) line.append(width_ - text.size(), ' ');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  width_ = std::max(width_, text.size());
}

void ProgressLine::Clear() {
  if (!shown_ || width_ == 0) return;
  // width_ spaces between two carriage returns.
  std::string line(width_ + 2, ' ');
  line.front() = line.back() = '\r';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  width_ = 0;
}

}  // namespace cli
