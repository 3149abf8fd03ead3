// winprobe: a small Windows program that checks the Wine test machinery itself, apart from our
// component, so that a failure of the Windows stage can be told apart from a fault of ours.
//
//   winprobe port-missing NAME   NAME must not open (error 2 or 3); nothing is sent if it does.
//   winprobe port-answer NAME    open, configure 9600 8N1, send "?", expect "#"; prints the
//                                time of each step in microseconds.
//   winprobe port-events NAME    a comm-event wait stays pending while the line is quiet,
//                                reports EV_RXCHAR for an answer, and SetCommMask(0) ends it.
//   winprobe window TITLE        the top-level window of that title: its client size and each
//                                child control (class, id, rectangle in client units, text).
// Exit code 0 when the check holds, 1 when it does not, 2 for a usage error.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

long long MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Owns one kernel handle.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

HANDLE OpenPort(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

int PortMissing(const char* name) {
  Handle port(OpenPort(name));
  if (port.valid()) {
    // Reaching a device here means the port map leaks into the machine's own ports: touch
    // nothing and fail loudly.
    std::printf("port-missing %s: OPENED (file type %lu) - the port map is not private\n", name,
                GetFileType(port.get()));
    return 1;
  }
  const DWORD error = GetLastError();
  std::printf("port-missing %s: error %lu\n", name, error);
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : 1;
}

bool Fail(const char* step) {
  std::printf("port-answer: %s failed, error %lu\n", step, GetLastError());
  return false;
}

// Finishes an overlapped request that may have returned pending.
bool Finish(HANDLE port, BOOL started, OVERLAPPED* ov, DWORD* done) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(port, ov, done, TRUE) != FALSE;
}

bool Exchange(const char* name) {
  const auto start = Clock::now();
  auto lap = start;
  auto step = [&lap](const char* what) {
    std::printf("  %-14s %7lld us\n", what, MicrosSince(lap));
    lap = Clock::now();
  };

  Handle port(OpenPort(name));
  if (!port.valid()) return Fail("CreateFileA");
  step("open");
  if (GetFileType(port.get()) != FILE_TYPE_CHAR) return Fail("GetFileType is not CHAR");

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port.get(), &dcb)) return Fail("GetCommState");
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  if (!SetCommState(port.get(), &dcb)) return Fail("SetCommState");
  DCB back{};
  back.DCBlength = sizeof back;
  if (!GetCommState(port.get(), &back)) return Fail("GetCommState (read back)");
  if (back.BaudRate != CBR_9600 || back.ByteSize != 8) {
    std::printf("port-answer: line settings read back as %lu baud, %u bits\n", back.BaudRate,
                back.ByteSize);
    return false;
  }
  if (!SetupComm(port.get(), 4096, 2048)) return Fail("SetupComm");
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1000};
  if (!SetCommTimeouts(port.get(), &timeouts)) return Fail("SetCommTimeouts");
  if (!PurgeComm(port.get(), PURGE_RXCLEAR | PURGE_TXCLEAR)) return Fail("PurgeComm");
  step("configure");

  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD done = 0;
  const char probe = '?';
  if (!Finish(port.get(), WriteFile(port.get(), &probe, 1, &done, &ov), &ov, &done) || done != 1)
    return Fail("WriteFile");
  step("write");

  COMSTAT status{};
  DWORD errors = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  do {
    if (!ClearCommError(port.get(), &errors, &status)) return Fail("ClearCommError");
    if (status.cbInQue > 0) break;
    Sleep(1);
  } while (Clock::now() < deadline);
  if (status.cbInQue == 0) {
    std::printf("port-answer: no answer within 2 s\n");
    return false;
  }
  step("answer queued");

  char answer = 0;
  ResetEvent(event.get());
  ov = OVERLAPPED{};
  ov.hEvent = event.get();
  if (!Finish(port.get(), ReadFile(port.get(), &answer, 1, &done, &ov), &ov, &done) || done != 1)
    return Fail("ReadFile");
  step("read");
  if (!CloseHandle(port.get())) return Fail("CloseHandle");
  step("close");
  std::printf("port-answer %s: answer '%c' after %lld us in all\n", name, answer,
              MicrosSince(start));
  return answer == '#';
}

// Starts an overlapped comm-event wait; true when it is pending or has already ended well.
bool StartWait(HANDLE port, DWORD* mask, OVERLAPPED* ov) {
  ResetEvent(ov->hEvent);
  if (WaitCommEvent(port, mask, ov)) return true;
  if (GetLastError() == ERROR_IO_PENDING) return true;
  return Fail("WaitCommEvent (at once)");
}

bool Events(const char* name) {
  Handle port(OpenPort(name));
  if (!port.valid()) return Fail("CreateFileA");
  if (!SetCommMask(port.get(), EV_RXCHAR)) return Fail("SetCommMask");
  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD mask = 0;
  DWORD done = 0;

  if (!StartWait(port.get(), &mask, &ov)) return false;
  if (WaitForSingleObject(event.get(), 100) != WAIT_TIMEOUT) {
    std::printf("port-events: the wait ended on a quiet line (mask 0x%lx)\n", mask);
    return false;
  }
  const auto sent = Clock::now();
  Handle writeEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED wov{};
  wov.hEvent = writeEvent.get();
  const char probe = '?';
  if (!Finish(port.get(), WriteFile(port.get(), &probe, 1, &done, &wov), &wov, &done))
    return Fail("WriteFile");
  if (WaitForSingleObject(event.get(), 2000) != WAIT_OBJECT_0) {
    std::printf("port-events: no event within 2 s of the answer\n");
    return false;
  }
  if (!GetOverlappedResult(port.get(), &ov, &done, FALSE)) return Fail("the wait");
  std::printf("port-events %s: mask 0x%lx %lld us after the probe\n", name, mask,
              MicrosSince(sent));
  if ((mask & EV_RXCHAR) == 0) return false;

  // Take the answer, so the next wait has nothing to report.
  COMSTAT status{};
  DWORD errors = 0;
  char answer = 0;
  OVERLAPPED rov{};
  rov.hEvent = writeEvent.get();
  ResetEvent(writeEvent.get());
  if (!ClearCommError(port.get(), &errors, &status) || status.cbInQue == 0)
    return Fail("ClearCommError (answer queued)");
  if (!Finish(port.get(), ReadFile(port.get(), &answer, 1, &done, &rov), &rov, &done))
    return Fail("ReadFile");

  mask = 0;
  if (!StartWait(port.get(), &mask, &ov)) return false;
  Sleep(20);
  const auto cleared = Clock::now();
  if (!SetCommMask(port.get(), 0)) return Fail("SetCommMask(0)");
  if (WaitForSingleObject(event.get(), 1000) != WAIT_OBJECT_0) {
    std::printf("port-events: SetCommMask(0) did not end the pending wait within 1 s\n");
    return false;
  }
  const BOOL ok = GetOverlappedResult(port.get(), &ov, &done, FALSE);
  std::printf("port-events: SetCommMask(0) ended the wait after %lld us (%s, mask 0x%lx)\n",
              MicrosSince(cleared), ok ? "success" : "failed", mask);
  return true;
}

// EnumChildWindows callback: one line per control.
BOOL CALLBACK PrintChild(HWND child, LPARAM parentParam) {
  const HWND parent = reinterpret_cast<HWND>(parentParam);
  char cls[64] = {};
  char text[256] = {};
  GetClassNameA(child, cls, sizeof cls);
  // GetWindowText of another program's control returns only a caption it stores itself (not an
  // edit field's text); WM_GETTEXT asks the control. Bounded: the program may be busy.
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(child, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                      SMTO_ABORTIFHUNG, 1000, &copied);
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  std::printf("control class=%s id=%d rect=%ld,%ld,%ld,%ld enabled=%d text=\"%s\"\n", cls,
              GetDlgCtrlID(child), r.left, r.top, r.right - r.left, r.bottom - r.top,
              IsWindowEnabled(child) ? 1 : 0, text);
  return TRUE;
}

int Window(const char* title) {
  const HWND window = FindWindowA(nullptr, title);
  if (window == nullptr) {
    std::printf("window \"%s\": not found\n", title);
    return 1;
  }
  RECT client{};
  RECT outer{};
  POINT origin{0, 0};
  GetClientRect(window, &client);
  GetWindowRect(window, &outer);
  ClientToScreen(window, &origin);
  std::printf("window client=%ldx%ld origin=%ld,%ld outer=%ld,%ld,%ldx%ld style=0x%08lx\n",
              client.right, client.bottom, origin.x, origin.y, outer.left, outer.top,
              outer.right - outer.left, outer.bottom - outer.top,
              static_cast<unsigned long>(GetWindowLongA(window, GWL_STYLE)));
  EnumChildWindows(window, PrintChild, reinterpret_cast<LPARAM>(window));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered, so a time-out still leaves every line printed so far.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 3) {
    std::printf(
        "usage: winprobe port-missing|port-answer|port-events NAME, winprobe window TITLE\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "port-missing") return PortMissing(argv[2]);
  if (command == "port-answer") return Exchange(argv[2]) ? 0 : 1;
  if (command == "port-events") return Events(argv[2]) ? 0 : 1;
  if (command == "window") return Window(argv[2]);
  std::printf("winprobe: unknown command %s\n", argv[1]);
  return 2;
}
