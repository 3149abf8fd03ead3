// The component's overlapped requests (the monitor's comm-event wait, Write's and Read's
// transfers) at their end: the one look for that end, its one limit, and the keeper of the
// requests whose end could not be seen. Memory a request may still write into (its record, the
// wait's event mask) is never freed before the request has ended.
#pragma once

#include <memory>
#include <vector>

#include "serial/serial.h"

namespace comm {

// How long the end of a request is waited for once it was told to end: a new mask for the
// monitor's wait, an abort for a transfer, the closing of the device for whatever is left.
inline constexpr winapi::DWORD kRequestEndLimitMs = 1000;

// Whether the request of `record`, made on `device`, has ended, waiting up to limitMs for its
// event (which stays signalled once it has). A wait that fails, or an event signalled while the
// request still runs, sees no end.
bool RequestEnded(winapi::HANDLE device, winapi::OVERLAPPED& record, winapi::DWORD limitMs);

// The requests of one opening that were not seen to end before its device is closed, each with
// the memory it may still write into. Closing the device ends a handle's requests on Windows:
// ReleaseAfterClose looks for those ends, all within one kRequestEndLimitMs, frees the memory of
// the requests that show theirs, and keeps the rest for the life of the program.
class TRequestKeeper {
 public:
  // `memory` holds `record` (and whatever else the request writes into).
  template <typename T>
  void Hold(winapi::HANDLE device, winapi::OVERLAPPED& record, std::unique_ptr<T> memory) {
    held_.push_back(Held{device, &record, std::move(memory)});
  }
  // After the device has been closed; the records' events must still be open.
  void ReleaseAfterClose();

 private:
  struct Held {
    winapi::HANDLE device;
    winapi::OVERLAPPED* record;
    std::shared_ptr<void> memory;
  };
  std::vector<Held> held_;
};

}  // namespace comm
