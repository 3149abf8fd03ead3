// The recording fake itself, as far as the monitor's tests and the component's tests lean on
// it: events that block and wake across threads, comm-event waits that stay pending until the
// test ends them, failures on request, and the misuse it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comm_support.h"

namespace commtest {
namespace {

using namespace std::chrono_literals;
using namespace winapi;

class FakeServices : public FakeTest {
 protected:
  HANDLE OpenDevice() {
    return CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
};

TEST_F(FakeServices, EventsWakeWaitersOnOtherThreads) {
  const HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE pair[] = {first, second};

  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    SetEvent(second);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  // A manual-reset event stays signalled after the wait that saw it.
  EXPECT_EQ(WaitForMultipleObjects(1, &second, FALSE, 0), WAIT_OBJECT_0);
  SetEvent(first);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_OBJECT_0);  // lowest index wins

  const HANDLE quiet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(1, &quiet, FALSE, 60), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  CloseHandle(quiet);

  CloseHandle(first);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(second);
}

// What serial.h does not promise is refused, as by the POSIX backend, so that a component that
// came to lean on it fails its tests here.
TEST_F(FakeServices, AutoResetEventsAndWaitsForAllOrForMoreThanTwoAreRefused) {
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  const HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(1, &event, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  const HANDLE three[] = {event, event, event};
  EXPECT_EQ(WaitForMultipleObjects(3, three, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(event);
}

TEST_F(FakeServices, ACommEventWaitStaysPendingUntilTheTestEndsIt) {
  const HANDLE device = OpenDevice();
  OVERLAPPED record{};
  record.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  DWORD mask = 0;
  DWORD done = 0;

  // With no event asked for, a wait fails at once, as on Windows.
  EXPECT_FALSE(WaitCommEvent(device, &mask, &record));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(fake::CommEventPending());

  ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_TXEMPTY));
  EXPECT_FALSE(WaitCommEvent(device, &mask, &record));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_TRUE(fake::CommEventPending());
  EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 0), WAIT_TIMEOUT);  // was reset
  EXPECT_FALSE(GetOverlappedResult(device, &record, &done, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  std::thread completer([] {
    std::this_thread::sleep_for(30ms);
    fake::CompleteCommEvent(EV_RXCHAR | EV_TXEMPTY);
  });
  EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, INFINITE), WAIT_OBJECT_0);
  completer.join();
  EXPECT_TRUE(GetOverlappedResult(device, &record, &done, FALSE));
  EXPECT_EQ(mask, EV_RXCHAR | EV_TXEMPTY);

  // Events that come while no wait is pending are kept for the next one.
  fake::CompleteCommEvent(EV_CTS);
  EXPECT_TRUE(WaitCommEvent(device, &mask, &record));
  EXPECT_EQ(mask, EV_CTS);

  // A new mask ends a pending wait with no event.
  EXPECT_FALSE(WaitCommEvent(device, &mask, &record));
  EXPECT_TRUE(SetCommMask(device, 0));
  EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(device, &record, &done, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(mask, 0u);

  // A wait told to fail fails at once and signals nothing.
  fake::FailCall(fake::Service::WaitCommEvent, ERROR_OPERATION_ABORTED, 1);
  EXPECT_FALSE(WaitCommEvent(device, &mask, &record));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(fake::CommEventPending());
  EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 0), WAIT_TIMEOUT);

  CloseHandle(record.hEvent);
  CloseHandle(device);
}

TEST_F(FakeServices, AWaitingResultReturnsWhenAnotherThreadEndsTheRequest) {
  const HANDLE device = OpenDevice();
  fake::SetWriteMode(fake::Transfer::Pending);
  OVERLAPPED record{};
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(device, "?", 1, &written, &record));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  std::thread completer([] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(fake::CompleteWrite());
  });
  EXPECT_TRUE(GetOverlappedResult(device, &record, &written, TRUE));
  completer.join();
  EXPECT_EQ(written, 1u);
  EXPECT_FALSE(fake::CompleteWrite());
  CloseHandle(device);
}

// A stuck transfer is a driver that ends nothing: neither the abort nor the closing of the device
// ends it, and it still writes its end into its record (and a read into its buffer) when the
// test ends it after the device has gone.
TEST_F(FakeServices, AStuckTransferOutlivesItsAbortAndItsDevice) {
  fake::SetWriteMode(fake::Transfer::Stuck);
  fake::SetReadMode(fake::Transfer::Stuck);
  const HANDLE device = OpenDevice();
  OVERLAPPED writing{};
  OVERLAPPED reading{};
  char buffer[2] = {};
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(device, "?", 1, &done, &writing));
  EXPECT_FALSE(ReadFile(device, buffer, 2, &done, &reading));
  EXPECT_TRUE(PurgeComm(device, PURGE_TXABORT | PURGE_RXABORT));
  EXPECT_FALSE(GetOverlappedResult(device, &writing, &done, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_TRUE(CloseHandle(device));
  EXPECT_TRUE(RecordPending(writing));
  EXPECT_TRUE(RecordPending(reading));
  EXPECT_TRUE(fake::CompleteWrite());
  EXPECT_TRUE(fake::CompleteRead("#"));
  EXPECT_FALSE(RecordPending(writing));
  EXPECT_EQ(writing.InternalHigh, 1u);
  EXPECT_FALSE(RecordPending(reading));
  EXPECT_EQ(buffer[0], '#');
  // The closing with requests pending was noticed; this test means it.
  EXPECT_EQ(fake::Misuses(),
            (std::vector<std::string>{"CloseHandle: device closed while a request was pending"}));
  fake::Reset();
}

TEST_F(FakeServices, TheLastErrorIsKeptPerThread) {
  fake::FailCall(fake::Service::SetupComm, ERROR_GEN_FAILURE);
  const HANDLE device = OpenDevice();
  EXPECT_FALSE(SetupComm(device, 1, 1));
  std::thread other([] {
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(std::uintptr_t{0x42})));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  });
  other.join();
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  CloseHandle(device);
}

TEST_F(FakeServices, FailuresCanBeLimitedToTheNextCalls) {
  fake::FailCall(fake::Service::CreateFileA, ERROR_SHARING_VIOLATION, 2);
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  const HANDLE device = OpenDevice();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fake::HandleName(device), "dev1");
  CloseHandle(device);
}

// One short session of calls on two threads, failed at each position in turn: the counted call
// at that position fails with the chosen error, no other call does (a call on a handle that was
// never made fails as such), and the status queries left out of the count never fail.
TEST_F(FakeServices, TheNthCallFailsCountedAcrossServicesAndThreads) {
  using fake::Service;
  struct Result {
    Service service;
    bool ok;
    DWORD error;
  };
  const auto session = [this] {
    std::vector<Result> results;
    const auto note = [&results](Service service, bool ok) {
      results.push_back({service, ok, ok ? ERROR_SUCCESS : GetLastError()});
    };
    const HANDLE device = OpenDevice();
    note(Service::CreateFileA, device != INVALID_HANDLE_VALUE);
    DWORD errors = 0;
    COMSTAT status{};
    note(Service::ClearCommError, ClearCommError(device, &errors, &status) != FALSE);
    DCB block{};
    note(Service::GetCommState, GetCommState(device, &block) != FALSE);
    std::thread other([&] {
      const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      note(Service::CreateEventA, event != nullptr);
      note(Service::SetEvent, SetEvent(event) != FALSE);
      note(Service::CloseHandle, CloseHandle(event) != FALSE);
    });
    other.join();
    note(Service::SetCommMask, SetCommMask(device, EV_RXCHAR) != FALSE);
    note(Service::ClearCommError, ClearCommError(device, &errors, &status) != FALSE);
    note(Service::CloseHandle, CloseHandle(device) != FALSE);
    return results;
  };
  const std::vector<Result> unfailed = session();
  std::vector<std::size_t> counted;  // positions of the counted calls
  for (std::size_t i = 0; i < unfailed.size(); ++i) {
    EXPECT_TRUE(unfailed[i].ok) << fake::ServiceName(unfailed[i].service);
    if (unfailed[i].service != Service::ClearCommError) counted.push_back(i);
  }
  for (std::uint64_t n = 1; n <= counted.size() + 1; ++n) {
    SCOPED_TRACE(testing::Message() << "call " << n);
    fake::Reset();
    fake::FailNthCall(n, ERROR_GEN_FAILURE, {Service::ClearCommError});
    const std::vector<Result> results = session();
    ASSERT_EQ(results.size(), unfailed.size());
    const std::size_t failedAt =
        n <= counted.size() ? counted[static_cast<std::size_t>(n - 1)] : results.size();
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(fake::ServiceName(results[i].service));
      if (i == failedAt) {
        EXPECT_FALSE(results[i].ok);
        EXPECT_EQ(results[i].error, ERROR_GEN_FAILURE);
      } else {
        EXPECT_TRUE(results[i].ok || results[i].error == ERROR_INVALID_HANDLE);
      }
    }
    if (failedAt < results.size()) {
      ASSERT_TRUE(fake::NthCallFailed());
      EXPECT_EQ(fake::NthCallFailed()->service, results[failedAt].service);
    } else {
      EXPECT_FALSE(fake::NthCallFailed());
      EXPECT_EQ(fake::CountedCalls(), counted.size()) << "one past the last call";
    }
  }
  fake::FailNthCall(0, ERROR_GEN_FAILURE);
  const HANDLE device = OpenDevice();
  EXPECT_NE(device, INVALID_HANDLE_VALUE) << "counting off";
  CloseHandle(device);
}

TEST(FakeMisuse, IsReportedForReusedRecordsAndClosesWithRequestsPending) {
  fake::Reset();
  const HANDLE device = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  fake::SetReadMode(fake::Transfer::Pending);
  OVERLAPPED record{};
  char buffer[2];
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(device, buffer, 2, &read, &record));
  EXPECT_FALSE(ReadFile(device, buffer, 2, &read, &record));  // the record is still in use
  ASSERT_EQ(fake::Misuses().size(), 1u);
  CloseHandle(device);  // with that read still pending
  ASSERT_EQ(fake::Misuses().size(), 2u);
  EXPECT_EQ(fake::Misuses()[1], "CloseHandle: device closed while a request was pending");
  EXPECT_EQ(record.Internal, ERROR_OPERATION_ABORTED);
  fake::Reset();
  EXPECT_TRUE(fake::Misuses().empty());
}

}  // namespace
}  // namespace commtest
