// Opening: names, exclusivity, the kinds of things that can be opened, and what a failure says.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "pty_support.h"
#include "serial/ports.h"
#include "serial/posix_termios.h"

namespace {

// QEMU's user-mode emulation (the ARM builds' tests) has no TIOCGEXCL: there nobody can tell
// whether a tty is held exclusively, the POSIX layer takes it as not held.
constexpr const char* kNoExclusiveQuery = "TIOCGEXCL is missing here (QEMU's user mode)";

using namespace winapi;
using namespace serialtest;

class PosixOpenPty : public ::testing::Test {
 protected:
  PosixOpenPty() { map_.Link(1, device_.portPath()); }
  PortMap map_;
  FarSide device_;
};

// The scan's exchange: 9600 8N1, "?" out, "#" back.
void ConfigureAndProbe(HANDLE port, FarSide& device) {
  DCB block{};
  GetCommState(port, &block);
  block.BaudRate = 9600;
  block.ByteSize = 8;
  block.Parity = NOPARITY;
  block.StopBits = ONESTOPBIT;
  ASSERT_TRUE(SetCommState(port, &block)) << GetLastError();
  ASSERT_TRUE(SetupComm(port, 4096, 2048));
  COMMTIMEOUTS timeouts{250, 0, 0, 0, 1500};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));

  std::thread responder([&] {
    if (device.Read(1, 2s) == "?") device.Write("#");
  });
  OVERLAPPED writeWait{};
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(port, "?", 1, &written, &writeWait));
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(WaitUntil([&] { return InputCount(port) > 0; }, 2s));
  char answer = 0;
  DWORD read = 0;
  OVERLAPPED readWait{};
  EXPECT_TRUE(ReadFile(port, &answer, 1, &read, &readWait));
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(answer, '#');
  responder.join();
}

TEST_F(PosixOpenPty, OpensByComNameConfiguresAndAnswersTheProbe) {
  for (const char* name : {"COM1", "com1", "\\\\.\\COM1"}) {
    SCOPED_TRACE(name);
    HANDLE port = OpenAsComponent(name);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(GetFileType(port), FILE_TYPE_CHAR);
    ConfigureAndProbe(port, device_);
    EXPECT_TRUE(CloseHandle(port));
  }
}

TEST_F(PosixOpenPty, ASecondOpenerIsRefusedUntilTheFirstCloses) {
  HANDLE first = OpenAsComponent("COM1");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  for (const char* name : {"COM1", device_.portPath().c_str()}) {
    EXPECT_EQ(OpenAsComponent(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << name;
  }
  ASSERT_TRUE(CloseHandle(first));
  HANDLE again = OpenAsComponent("COM1");
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(again);
}

// Runs CreateFileA in a child process; its exit status is the last error, or 0 when it opened.
int OpenInAnotherProcess(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    HANDLE port = OpenAsComponent(path.c_str());
    const DWORD error = GetLastError();
    ::_exit(port == INVALID_HANDLE_VALUE ? static_cast<int>(error & 0x7F) : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PosixOpenPty, AnotherProcessIsRefusedToo) {
  HANDLE port = OpenAsComponent("COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenInAnotherProcess(device_.portPath()), static_cast<int>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(CloseHandle(port));
  EXPECT_EQ(OpenInAnotherProcess(device_.portPath()), 0);
}

// A process that holds COM1 until it is ended from outside: it reports on `held` once the port
// is open and then waits for its end.
class PortHolder {
 public:
  explicit PortHolder(const char* name) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // The signals end it as they would end the program: default handling, nothing blocked, no
      // core file.
      for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(signal, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      HANDLE port = OpenAsComponent(name);
      const char answer = port == INVALID_HANDLE_VALUE ? 'n' : 'y';
      [[maybe_unused]] const ssize_t put = ::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    held_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  ~PortHolder() { End(SIGKILL); }
  bool Held() const { return held_; }
  // Ends the holder with `signal`; true when that signal ended it.
  bool End(int signal) {
    if (pid_ <= 0) return false;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Runs CreateFileA in a child process as the unprivileged user nobody; its exit status is the
// last error, 0 when it opened, 126 when the child could not become that user.
int OpenAsNobody(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0)
      ::_exit(126);
    HANDLE port = OpenAsComponent(path.c_str());
    ::_exit(port == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0x7F) : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PosixOpenPty, ThePortIsFreeOnceItsHolderIsEndedHoweverItEnded) {
  // The device side stays open throughout, as a real adapter stays plugged in.
  const bool root = ::geteuid() == 0;
  if (root) ::chmod(device_.portPath().c_str(), 0666);  // so that nobody may open it too
  for (const int signal : {SIGKILL, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(::strsignal(signal));
    PortHolder holder("COM1");
    ASSERT_TRUE(holder.Held());
    // Held by a live process: refused, also for root.
    EXPECT_EQ(OpenAsComponent("COM1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(holder.End(signal));
    HANDLE port = OpenAsComponent("COM1");
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    if (root) {
      const int asNobody = OpenAsNobody(device_.portPath());
      if (asNobody != 126) {
        EXPECT_EQ(asNobody, 0) << "as the user nobody";
      }
    }
  }
}

// Sets software flow control on the port itself, as another program or the system left it.
void SetSoftwareFlow(const std::string& path, tcflag_t bits) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios2 settings{};
  ASSERT_EQ(posix::ReadSettings(fd, settings), 0);
  settings.c_iflag = (settings.c_iflag & ~static_cast<tcflag_t>(IXON | IXOFF | IXANY)) | bits;
  ASSERT_EQ(posix::WriteSettings(fd, settings), 0);
  ::close(fd);
}

TEST_F(PosixOpenPty, OpeningKeepsTheDevicesSoftwareFlowControl) {
  for (const tcflag_t bits :
       {tcflag_t{IXON | IXOFF}, tcflag_t{IXON}, tcflag_t{IXOFF}, tcflag_t{0}}) {
    SCOPED_TRACE(bits);
    SetSoftwareFlow(device_.portPath(), bits);
    HANDLE port = OpenAsComponent("COM1");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device_.DeviceSettings().c_iflag & (IXON | IXOFF), bits);
    DCB block{};
    ASSERT_TRUE(GetCommState(port, &block));
    EXPECT_EQ((block.Flags & dcb::fOutX) != 0, (bits & IXON) != 0);
    EXPECT_EQ((block.Flags & dcb::fInX) != 0, (bits & IXOFF) != 0);
    // The block written back as it was read (the component's default flow control) keeps it.
    block.BaudRate = 9600;
    ASSERT_TRUE(SetCommState(port, &block)) << GetLastError();
    EXPECT_EQ(device_.DeviceSettings().c_iflag & (IXON | IXOFF), bits);
    CloseHandle(port);
  }
}

TEST_F(PosixOpenPty, TheExclusiveClaimIsClearedOnClose) {
  HANDLE port = OpenAsComponent("COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(port));
  // The device side stayed open, which keeps a tty's exclusive mode alive past a plain close.
  const int fd = ::open(device_.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int exclusive = -1;
  const int asked = ::ioctl(fd, TIOCGEXCL, &exclusive);
  const int error = errno;
  ::close(fd);
  if (asked != 0 && error == ENOSYS) GTEST_SKIP() << kNoExclusiveQuery;
  ASSERT_EQ(asked, 0) << std::strerror(error);
  EXPECT_EQ(exclusive, 0);
}

TEST_F(PosixOpenPty, AnotherProgramsExclusiveClaimIsRespected) {
  const int other = ::open(device_.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
  int exclusive = 0;
  if (::getuid() == 0 && ::ioctl(other, TIOCGEXCL, &exclusive) != 0 && errno == ENOSYS) {
    ::close(other);
    GTEST_SKIP() << kNoExclusiveQuery << "; root passes the claim itself";
  }
  EXPECT_EQ(OpenAsComponent("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ::ioctl(other, TIOCNXCL);
  ::close(other);
}

TEST_F(PosixOpenPty, NamesThatLeadNowhereAreFileNotFound) {
  for (const char* name :
       {"COM2", "COM0", "COM-1", "LPT1", "", "ttyS0", "\\\\.\\COM9", "/nonexistent/device"}) {
    EXPECT_EQ(OpenAsComponent(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
  }
  device_.Close();  // the link now points at a pseudo-terminal that is gone
  EXPECT_EQ(OpenAsComponent("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

struct FileState {
  std::string content;
  struct stat status;
};

FileState StateOf(const std::string& path) {
  FileState state{};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  state.content = text.str();
  ::stat(path.c_str(), &state.status);
  return state;
}

TEST(PosixOpen, ARegularFileOpensAsDiskAndIsLeftUnchanged) {
  TempDir dir;
  const std::string path = dir / "data.bin";
  std::ofstream(path, std::ios::binary) << "ABC\r\n\x11\x13";
  const FileState before = StateOf(path);
  std::this_thread::sleep_for(20ms);  // a change would show in the times

  HANDLE file = OpenAsComponent(path.c_str());
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
  DCB block{};
  EXPECT_FALSE(GetCommState(file, &block));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  ASSERT_TRUE(CloseHandle(file));

  const FileState after = StateOf(path);
  EXPECT_EQ(after.content, before.content);
  EXPECT_EQ(after.status.st_mode, before.status.st_mode);
  EXPECT_EQ(after.status.st_mtim.tv_sec, before.status.st_mtim.tv_sec);
  EXPECT_EQ(after.status.st_mtim.tv_nsec, before.status.st_mtim.tv_nsec);
  EXPECT_EQ(after.status.st_ctim.tv_nsec, before.status.st_ctim.tv_nsec);
  // Closed means released: it opens again.
  HANDLE again = OpenAsComponent(path.c_str());
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST(PosixOpen, ADirectoryIsRefused) {
  TempDir dir;
  for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, GENERIC_READ}) {
    EXPECT_EQ(CreateFileA(dir.path().c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST(PosixOpen, AFifoWithoutWriterOpensAtOnceAsPipe) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  HANDLE fifo = OpenAsComponent(path.c_str());
  ASSERT_NE(fifo, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileType(fifo), FILE_TYPE_PIPE);
  EXPECT_TRUE(CloseHandle(fifo));
}

TEST(PosixOpen, ACharacterDeviceThatIsNoTtyCannotBeConfigured) {
  // Each answers the tty requests its own way (/dev/urandom with EINVAL); none has settings.
  for (const char* path : {"/dev/null", "/dev/urandom", "/dev/zero"}) {
    SCOPED_TRACE(path);
    HANDLE device = OpenAsComponent(path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(GetFileType(device), FILE_TYPE_CHAR);
    DCB block{};
    EXPECT_FALSE(GetCommState(device, &block));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    block.BaudRate = 9600;
    block.ByteSize = 8;
    EXPECT_FALSE(SetCommState(device, &block));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(CloseHandle(device));
  }
}

TEST(PosixOpen, PtmxIsNeverOpenedItWouldMakeANewTerminal) {
  const auto terminals = [] {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/dev/pts"))
      ++count;
    return count;
  };
  for (const char* path : {"/dev/ptmx", "/dev/pts/ptmx"}) {
    SCOPED_TRACE(path);
    // /dev/pts is the whole machine's: other programs (tests running beside this one) make and
    // end terminals meanwhile, so a count that moved is measured again. A terminal this opening
    // kept would move it every time.
    int ptys = 0;
    int ptysAfter = -1;
    for (int round = 0; round < 5 && ptysAfter != ptys; ++round) {
      const int before = OpenDescriptorCount();
      ptys = terminals();
      EXPECT_EQ(OpenAsComponent(path), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
      EXPECT_EQ(OpenDescriptorCount(), before);
      ptysAfter = terminals();
    }
    EXPECT_EQ(ptysAfter, ptys);
  }
}

// A fresh pseudo-terminal is in cooked mode: a port opening would have made it raw, and a probe
// would have reached its far side.
void ExpectUntouched(FarSide& device) {
  const termios2 settings = device.DeviceSettings();
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_EQ(device.Read(1, 20ms), "") << "something was written to the terminal";
}

void ExpectAPort(const char* name) {
  HANDLE port = OpenAsComponent(name);
  EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
}

// A device the system lists as its console. A pseudo-terminal is never one, so a character
// device that opens anywhere, /dev/null, stands in for the console's UART.
TEST(PosixOpen, AConsoleIsRefusedAsBusyWithoutBeingOpened) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const std::string number =
      std::to_string(major(null.st_rdev)) + ":" + std::to_string(minor(null.st_rdev));
  struct Source {
    const char* file;
    std::string content;
  };
  const Source sources[] = {
      {"proc/consoles", "ttyS0  -W- (EC  p a)    " + number + "\n"},
      {"sys/class/tty/console/active", "tty0 ttyS0\n"},  // no proc/consoles here
  };
  const int before = OpenDescriptorCount();
  for (const Source& source : sources) {
    SCOPED_TRACE(source.file);
    TempDir root;
    std::filesystem::create_directories(std::filesystem::path(root / source.file).parent_path());
    std::ofstream(root / source.file) << source.content;
    std::filesystem::create_directories(root / "sys/class/tty/ttyS0");
    std::ofstream(root / "sys/class/tty/ttyS0/dev") << number << "\n";
    serial::SetSystemRootForTests(root.path());
    EXPECT_EQ(OpenAsComponent("/dev/null"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    serial::SetSystemRootForTests({});
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  // The same device as no console opens.
  ExpectAPort("/dev/null");
}

TEST_F(PosixOpenPty, TheTerminalTheProcessRunsInIsRefusedAsBusyWithoutBeingOpened) {
  // A child in a session of its own whose controlling terminal is the pseudo-terminal, as a
  // program started in a terminal has it; its exit status is the open's last error (0: opened).
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setsid() < 0) ::_exit(120);
    const int terminal = ::open(device_.portPath().c_str(), O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(121);
    // QEMU's user mode answers TIOCGSID without the session: no terminal tells it is ours.
    pid_t session = 0;
    if (::ioctl(terminal, TIOCGSID, &session) != 0 || session != ::getsid(0)) ::_exit(122);
    int status = 0;
    for (const char* port : {"COM1", "/dev/tty", device_.portPath().c_str()}) {
      HANDLE opened = OpenAsComponent(port);
      status = opened == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0x7F) : 0;
      if (status != static_cast<int>(ERROR_ACCESS_DENIED)) break;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 122) GTEST_SKIP() << "TIOCGSID does not tell the session here";
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ERROR_ACCESS_DENIED));
  ExpectUntouched(device_);
  // For this process it is no terminal of its own: a port.
  ExpectAPort("COM1");
}

TEST(PosixOpen, OnlyWhatExistsIsOpenedNothingIsCreated) {
  TempDir dir;
  const std::string path = dir / "new";
  for (const DWORD disposition :
       {1u /* create new */, 2u /* create always */, 4u /* open always */}) {
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(OpenAsComponent(path.c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PosixOpenPty, FailedOpensLeaveNoDescriptorBehind) {
  HANDLE port = OpenAsComponent("COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  TempDir dir;
  const int before = OpenDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(OpenAsComponent("COM1"), INVALID_HANDLE_VALUE);  // held
    EXPECT_EQ(OpenAsComponent(dir.path().c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenAsComponent("COM5"), INVALID_HANDLE_VALUE);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  CloseHandle(port);
  EXPECT_EQ(OpenDescriptorCount(), before - 1);
}

TEST_F(PosixOpenPty, PortAndEventHandlesAreNotInterchangeable) {
  HANDLE port = OpenAsComponent("COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(port));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(1, &port, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  char byte = 0;
  DWORD count = 0;
  EXPECT_FALSE(ReadFile(event, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetFileType(event), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(GetFileType(port), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PosixOpen, EveryServiceRefusesTheInvalidHandle) {
  // What the component does on a closed port: the platform refuses, nothing else happens.
  const HANDLE none = INVALID_HANDLE_VALUE;
  char byte = 0;
  DWORD count = 0, mask = 0, errors = 0;
  DCB block{};
  COMSTAT status{};
  COMMTIMEOUTS timeouts{};
  OVERLAPPED record{};
  const std::pair<const char*, std::function<BOOL()>> calls[] = {
      {"ReadFile", [&] { return ReadFile(none, &byte, 1, &count, &record); }},
      {"WriteFile", [&] { return WriteFile(none, &byte, 1, &count, &record); }},
      {"ClearCommError", [&] { return ClearCommError(none, &errors, &status); }},
      {"GetCommState", [&] { return GetCommState(none, &block); }},
      {"SetCommState", [&] { return SetCommState(none, &block); }},
      {"SetupComm", [&] { return SetupComm(none, 1, 1); }},
      {"SetCommTimeouts", [&] { return SetCommTimeouts(none, &timeouts); }},
      {"SetCommMask", [&] { return SetCommMask(none, EV_RXCHAR); }},
      {"WaitCommEvent", [&] { return WaitCommEvent(none, &mask, &record); }},
      {"GetOverlappedResult", [&] { return GetOverlappedResult(none, &record, &count, FALSE); }},
      {"PurgeComm", [&] { return PurgeComm(none, PURGE_RXCLEAR); }},
      {"CloseHandle", [&] { return CloseHandle(none); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << name;
  }
  EXPECT_EQ(GetFileType(none), FILE_TYPE_UNKNOWN);
}

}  // namespace
