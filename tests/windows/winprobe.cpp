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
//   winprobe captions TITLE      each control's text, measured in the font the window asks for
//                                ("MS Sans Serif", 11 pixels high, as every font request of that
//                                name is answered on this system), lies inside its control and
//                                off every other control.
// Exit code 0 when the check holds, 1 when it does not, 2 for a usage error.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// One control of another program's window: its rectangle in client units, text and kind.
struct Control {
  RECT rect;
  std::string cls;
  std::string text;
  LONG style;
};

Control ReadControl(HWND child, HWND parent) {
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
  return {r, cls, text, GetWindowLongA(child, GWL_STYLE)};
}

// EnumChildWindows callback: one line per control.
BOOL CALLBACK PrintChild(HWND child, LPARAM parentParam) {
  const Control c = ReadControl(child, reinterpret_cast<HWND>(parentParam));
  std::printf("control class=%s id=%d rect=%ld,%ld,%ld,%ld enabled=%d text=\"%s\"\n", c.cls.c_str(),
              GetDlgCtrlID(child), c.rect.left, c.rect.top, c.rect.right - c.rect.left,
              c.rect.bottom - c.rect.top, IsWindowEnabled(child) ? 1 : 0, c.text.c_str());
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

BOOL CALLBACK CollectChild(HWND child, LPARAM param) {
  auto& controls = *reinterpret_cast<std::vector<Control>*>(param);
  const HWND parent = GetParent(child);
  // Only the window's own controls: a combo box's edit field is a part of the combo box.
  if (GetAncestor(child, GA_PARENT) == parent && GetParent(parent) == nullptr) {
    controls.push_back(ReadControl(child, parent));
  }
  return TRUE;
}

bool Overlap(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Where a control draws its text, for a text of this size: a check box after its box (13
// pixels) and a gap, a push button centred inside its frame, a static text as its style aligns
// it, a combo box's edit field inside its frame and left of the drop-down arrow.
RECT TextPlace(const Control& c, SIZE text) {
  const RECT& r = c.rect;
  const LONG middle = (r.top + r.bottom - text.cy) / 2;
  const std::string& cls = c.cls;
  if (_stricmp(cls.c_str(), "Button") == 0) {
    const LONG type = c.style & BS_TYPEMASK;
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE ||
        type == BS_AUTO3STATE || type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
      return {r.left + 13 + 3, middle, r.left + 13 + 3 + text.cx, middle + text.cy};
    }
    const LONG left = (r.left + r.right - text.cx) / 2;
    return {left, middle, left + text.cx, middle + text.cy};
  }
  if (_stricmp(cls.c_str(), "ComboBox") == 0) {
    // The edit field, 3 pixels inside the frame (the rectangle may include the list).
    return {r.left + 3, r.top + 3, r.left + 3 + text.cx, r.top + 3 + text.cy};
  }
  LONG left = r.left;  // a static text, from the top of its control
  if ((c.style & SS_TYPEMASK) == SS_CENTER) left = (r.left + r.right - text.cx) / 2;
  if ((c.style & SS_TYPEMASK) == SS_RIGHT) left = r.right - text.cx;
  return {left, r.top, left + text.cx, r.top + text.cy};
}

// The room a control leaves for its text.
RECT TextRoom(const Control& c) {
  RECT room = c.rect;
  if (_stricmp(c.cls.c_str(), "Button") == 0 && (c.style & BS_TYPEMASK) == BS_PUSHBUTTON) {
    InflateRect(&room, -3, -3);  // the frame and the focus rectangle
  }
  if (_stricmp(c.cls.c_str(), "ComboBox") == 0) {
    room.right -= GetSystemMetrics(SM_CXVSCROLL) + 3;  // the arrow
  }
  return room;
}

bool Within(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
         inner.bottom <= outer.bottom;
}

int Captions(const char* title) {
  const HWND window = FindWindowA(nullptr, title);
  if (window == nullptr) {
    std::printf("window \"%s\": not found\n", title);
    return 1;
  }
  std::vector<Control> controls;
  EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&controls));
  // The window's font request, made here again: the system answers it the same way.
  HFONT font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  char face[LF_FACESIZE] = {};
  GetTextFaceA(dc, sizeof face, face);
  std::printf("font \"MS Sans Serif\" -11 is drawn in \"%s\"\n", face);
  int faults = 0;
  for (const Control& c : controls) {
    if (c.text.empty()) continue;
    SIZE size{};
    GetTextExtentPoint32A(dc, c.text.c_str(), static_cast<int>(c.text.size()), &size);
    const RECT place = TextPlace(c, size);
    const RECT room = TextRoom(c);
    std::string verdict = "fits";
    if (!Within(place, room)) verdict = "DOES NOT FIT its control";
    for (const Control& other : controls) {
      if (&other != &c && Overlap(place, other.rect)) {
        verdict = "RUNS INTO the " + other.cls + " at " + std::to_string(other.rect.left) + "," +
                  std::to_string(other.rect.top);
      }
    }
    if (verdict != "fits") ++faults;
    std::printf(
        "caption class=%s text=\"%s\" width=%ld text-rect=%ld,%ld,%ld,%ld "
        "room=%ld,%ld,%ld,%ld: %s\n",
        c.cls.c_str(), c.text.c_str(), size.cx, place.left, place.top, place.right, place.bottom,
        room.left, room.top, room.right, room.bottom, verdict.c_str());
  }
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  DeleteObject(font);
  return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered, so a time-out still leaves every line printed so far.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 3) {
    std::printf(
        "usage: winprobe port-missing|port-answer|port-events NAME, "
        "winprobe window|captions TITLE\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "port-missing") return PortMissing(argv[2]);
  if (command == "port-answer") return Exchange(argv[2]) ? 0 : 1;
  if (command == "port-events") return Events(argv[2]) ? 0 : 1;
  if (command == "window") return Window(argv[2]);
  if (command == "captions") return Captions(argv[2]);
  std::printf("winprobe: unknown command %s\n", argv[1]);
  return 2;
}
