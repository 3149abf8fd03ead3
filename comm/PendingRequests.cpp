#include "comm/PendingRequests.h"

#include <algorithm>

#include "rtl/clock.h"

namespace comm {

using namespace winapi;

bool RequestEnded(HANDLE device, OVERLAPPED& record, DWORD limitMs) {
  if (WaitForMultipleObjects(1, &record.hEvent, FALSE, limitMs) != WAIT_OBJECT_0) return false;
  // Once the device is closed this only reads the record: Windows looks at the handle only to
  // wait, and a backend that no longer knows the handle has ended every request made on it.
  DWORD unused = 0;
  return GetOverlappedResult(device, &record, &unused, FALSE) ||
         GetLastError() != ERROR_IO_INCOMPLETE;
}

void TRequestKeeper::ReleaseAfterClose() {
  // Kept for good: nothing frees this list, so the system never writes into freed memory.
  static auto* const keptForGood = new std::vector<std::shared_ptr<void>>;
  const double giveUp = rtl::MonotonicMs() + kRequestEndLimitMs;
  for (Held& request : held_) {
    const auto left = static_cast<DWORD>(std::max(0.0, giveUp - rtl::MonotonicMs()));
    if (!RequestEnded(request.device, *request.record, left)) {
      keptForGood->push_back(std::move(request.memory));
    }
  }
  held_.clear();
}

}  // namespace comm
