// The port's life on the device: opening and its failures, closing, transfers, the receive
// count, destruction, device-namespace names, and requests still pending at reuse or close.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommEventThread.h"
#include "comm_support.h"
#include "wait_until.h"

namespace commtest {
namespace {

using namespace comm;
using namespace std::chrono_literals;
using corvane_test::WaitUntil;
using winapi::DWORD;

// Every handle the fake gave out so far is closed again: the devices at once, the events once
// the monitors have gone (one whose handler closed its port frees itself after the handler).
void ExpectEveryHandleClosed() {
  for (const fake::Call& call : fake::Calls()) {
    if (call.service == fake::Service::CreateFileA && call.result != winapi::INVALID_HANDLE_VALUE) {
      EXPECT_FALSE(fake::IsOpenHandle(call.result)) << fake::HandleName(call.result);
    }
  }
  EXPECT_TRUE(corvane_test::AwaitOnlyTheStartingThreads(5s));
  for (const fake::Call& call : fake::Calls()) {
    if (call.result != nullptr && call.result != winapi::INVALID_HANDLE_VALUE) {
      EXPECT_FALSE(fake::IsOpenHandle(call.result)) << fake::HandleName(call.result);
    }
  }
}

// Position of the first call in `calls` from `from` on that satisfies `match`; calls.size() if
// none does.
std::size_t Find(const std::vector<fake::Call>& calls, std::size_t from,
                 const std::function<bool(const fake::Call&)>& match) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (match(calls[i])) return i;
  }
  return calls.size();
}

using CommLifecycle = CommTest;
using CommDestruction = FakeTest;

TEST_F(CommLifecycle, OpenCallsTheDeviceServicesInOrder) {
  comm.Open();
  EXPECT_TRUE(comm.IsOpen());
  EXPECT_EQ(DeviceCalls(),
            (std::vector<std::string>{
                "CreateFileA(\"\\\\.\\COM3\", 0xC0000000, 0x0, 0x0, 0x3, 0x40000000, 0x0) -> dev1",
                "GetFileType(dev1)",
                "GetCommState(dev1, BaudRate=9600 Flags=0x1011 ByteSize=8 Parity=0 StopBits=0 "
                "XonLim=2048 XoffLim=512 XonChar=17 XoffChar=19)",
                "SetCommState(dev1, BaudRate=9600 Flags=0x1011 ByteSize=8 Parity=0 StopBits=0 "
                "XonLim=1024 XoffLim=1024 XonChar=17 XoffChar=19)",
                "SetupComm(dev1, 4096, 2048)",
                "SetCommTimeouts(dev1, ReadInterval=250 ReadMultiplier=0 ReadConstant=0 "
                "WriteMultiplier=0 WriteConstant=1500)",
            }));
  comm.Close();
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(comm.EventThread, nullptr);
  EXPECT_EQ(DeviceCallServices().back(), fake::Service::CloseHandle);
  ExpectEveryHandleClosed();
}

TEST_F(CommLifecycle, EveryFailureOfOpenRaisesItsMessageAndLeavesItsState) {
  using fake::Service;
  const struct {
    std::optional<Service> fails;  // the call made to fail, or GetFileType answered with `fileType`
    DWORD lastError;
    DWORD fileType;
    const char* message;
    std::int32_t code;
    bool openAfter;
    std::optional<Service> notCalled;  // the step after the failure, which must not have run
  } rows[] = {
      {Service::CreateFileA, winapi::ERROR_FILE_NOT_FOUND, winapi::FILE_TYPE_CHAR,
       "COM3:Error accessing specified device (Error: 2) ", 2, false, Service::GetFileType},
      {Service::CreateFileA, winapi::ERROR_ACCESS_DENIED, winapi::FILE_TYPE_CHAR,
       "COM3:Error accessing specified device (Error: 5) ", 5, false, Service::GetFileType},
      {std::nullopt, 0, winapi::FILE_TYPE_DISK,
       "COM3:Invalid device handle, access denied (Error: -1) ", -1, false, Service::GetCommState},
      {std::nullopt, 0, winapi::FILE_TYPE_PIPE,
       "COM3:Invalid device handle, access denied (Error: -1) ", -1, false, Service::GetCommState},
      {Service::GetFileType, winapi::ERROR_INVALID_HANDLE, winapi::FILE_TYPE_CHAR,
       "COM3:Invalid device handle, access denied (Error: -1) ", -1, false, Service::GetCommState},
      {Service::SetCommState, winapi::ERROR_GEN_FAILURE, winapi::FILE_TYPE_CHAR,
       "COM3:Error updating DataControlBlock (Error: 31) ", 31, true, Service::SetupComm},
      {Service::SetupComm, winapi::ERROR_INVALID_PARAMETER, winapi::FILE_TYPE_CHAR,
       "COM3:Error initializing Read/Write Buffers (Error: 87) ", 87, true,
       Service::SetCommTimeouts},
      {Service::SetCommTimeouts, winapi::ERROR_NOT_SUPPORTED, winapi::FILE_TYPE_CHAR,
       "COM3:Error updating CommTimeouts (Error: 50) ", 50, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    fake::Reset();
    fake::SetFileType(row.fileType);
    if (row.fails) fake::FailCall(*row.fails, row.lastError);

    const ECommError error = CaughtCommError([&] { comm.Open(); });
    EXPECT_EQ(error.what(), std::string(row.message));
    EXPECT_EQ(error.ErrorCode, row.code);
    EXPECT_EQ(comm.IsOpen(), row.openAfter);
    const std::vector<Service> services = DeviceCallServices();
    if (row.notCalled) {
      EXPECT_EQ(std::count(services.begin(), services.end(), *row.notCalled), 0);
    }
    if (row.code != -1) {
      // The code is read right after the failed call.
      ASSERT_TRUE(row.fails.has_value());
      const auto failed = std::find(services.begin(), services.end(), *row.fails);
      ASSERT_NE(failed, services.end());
      ASSERT_NE(failed + 1, services.end());
      EXPECT_EQ(*(failed + 1), Service::GetLastError);
    }
    if (row.openAfter) {
      comm.Close();
      EXPECT_FALSE(comm.IsOpen());
    }
    EXPECT_EQ(comm.EventThread, nullptr);
    ExpectEveryHandleClosed();  // also the object that was not a character device
  }
}

TEST_F(CommLifecycle, OpenOnAnOpenPortClosesItFirst) {
  comm.Open();
  const winapi::HANDLE first = comm.DeviceHandle;
  fake::ClearCalls();
  comm.Open();
  const std::vector<fake::Call> calls = fake::Calls();
  const std::size_t close = Find(calls, 0, [&](auto& c) {
    return c.service == fake::Service::CloseHandle && c.handle == first;
  });
  const std::size_t open =
      Find(calls, 0, [](auto& c) { return c.service == fake::Service::CreateFileA; });
  ASSERT_LT(open, calls.size());
  EXPECT_LT(close, open);
  EXPECT_EQ(CallsOf(fake::Service::CreateFileA).size(), 1u);
  EXPECT_EQ(DeviceCallServices().back(),
            fake::Service::SetCommTimeouts);  // then configured in full
  EXPECT_FALSE(fake::IsOpenHandle(first));
  EXPECT_TRUE(fake::IsOpenHandle(comm.DeviceHandle));
  EXPECT_NE(comm.DeviceHandle, first);
}

TEST_F(CommLifecycle, CloseOnAClosedPortDoesNothing) {
  comm.Close();
  EXPECT_TRUE(fake::Calls().empty());
  comm.Open();
  comm.Close();
  fake::ClearCalls();
  comm.Close();
  // The monitor of the closed opening may still be on its way to its end (its thread had not
  // even started under 32-bit Wine in emulation): it may close its own events then, but it
  // touches no device, and the second Close calls nothing at all.
  for (const fake::Call& call : fake::Calls()) {
    EXPECT_NE(call.thread, std::this_thread::get_id()) << call.ToString();
    EXPECT_FALSE(call.service != fake::Service::CreateEventA &&
                 call.service != fake::Service::CloseHandle &&
                 call.service != fake::Service::WaitForMultipleObjects)
        << "the ended monitor called " << call.ToString();
    EXPECT_NE(fake::HandleName(call.handle).rfind("dev", 0), 0u) << call.ToString();
  }
  EXPECT_FALSE(comm.IsOpen());
}

TEST_F(CommLifecycle, AComCNameIsOpenedInTheDeviceNamespaceAndMessagesKeepTheName) {
  const struct {
    const char* name;
    const char* opened;
  } rows[] = {
      {"COM12", "\\\\.\\COM12"},
      {"com3", "\\\\.\\com3"},
      {"Com2", "\\\\.\\Com2"},
      {"COM1", "\\\\.\\COM1"},
      {"COM", "COM"},
      {"COMX", "COMX"},
      {"COM1a", "COM1a"},
      {"LPT1", "LPT1"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"\\\\.\\COM5", "\\\\.\\COM5"},
      {"", ""},
  };
  fake::FailCall(fake::Service::CreateFileA, winapi::ERROR_FILE_NOT_FOUND);
  for (const auto& row : rows) {
    fake::ClearCalls();
    comm.SetDeviceName(row.name);
    const ECommError error = CaughtCommError([&] { comm.Open(); });
    EXPECT_EQ(CallsOf(fake::Service::CreateFileA).at(0).text, row.opened);
    EXPECT_EQ(error.what(),
              std::string(row.name) + ":Error accessing specified device (Error: 2) ");
    EXPECT_EQ(comm.DeviceName(), row.name);
  }
}

TEST_F(CommLifecycle, TransfersOnAClosedPortReportNothingDone) {
  // Never opened, and opened and closed again: the requests are made with the invalid handle,
  // which the platform refuses.
  for (const bool wasOpen : {false, true}) {
    SCOPED_TRACE(wasOpen ? "after Close" : "never opened");
    if (wasOpen) {
      comm.Open();
      comm.Close();
    }
    fake::ClearCalls();
    char buffer[4] = {};
    EXPECT_EQ(comm.Write("?", 1), 0);
    EXPECT_EQ(comm.Read(buffer, 4), 0);
    EXPECT_EQ(comm.InputCount(), -1);
    EXPECT_TRUE(CallsOf(fake::Service::ClearCommError).empty());
    const std::vector<fake::Call> writes = CallsOf(fake::Service::WriteFile);
    const std::vector<fake::Call> reads = CallsOf(fake::Service::ReadFile);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(writes[0].handle, winapi::INVALID_HANDLE_VALUE);
    EXPECT_EQ(writes[0].args[0], 1u);
    EXPECT_EQ(writes[0].record, comm.WriteWait.get());
    EXPECT_EQ(reads[0].handle, winapi::INVALID_HANDLE_VALUE);
    EXPECT_EQ(reads[0].args[0], 4u);
    EXPECT_EQ(reads[0].record, comm.ReadWait.get());
  }
}

TEST_F(CommLifecycle, OpenOnAnOpenPortLeavesExactlyOneMonitor) {
  comm.Open();
  const comm::TCommEventThread* first = comm.EventThread.get();
  ASSERT_NE(first, nullptr);
  comm.Open();
  ASSERT_NE(comm.EventThread, nullptr);
  // The new opening's monitor, and only it, waits on the device: the first one has ended with
  // its device, which is closed.
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(comm.DeviceHandle); }, 5s));
  int monitorsStarted = 0;
  int devicesOpened = 0;
  for (const fake::Call& call : fake::Calls()) {
    if (call.service == fake::Service::SetCommMask && call.args[0] != 0) ++monitorsStarted;
    if (call.service == fake::Service::CreateFileA) ++devicesOpened;
  }
  EXPECT_EQ(monitorsStarted, 2);
  EXPECT_EQ(devicesOpened, 2);
  int devicesOpen = 0;
  for (const fake::Call& call : CallsOf(fake::Service::CreateFileA))
    if (fake::IsOpenHandle(call.result)) ++devicesOpen;
  EXPECT_EQ(devicesOpen, 1);
}

TEST_F(CommLifecycle, TheMonitorIsRunningBeforeTheLineSettingsAreWritten) {
  // The device refuses the line settings, so Open stops right there: a monitor that waits on the
  // device all the same was started before them.
  fake::FailCall(fake::Service::SetCommState, winapi::ERROR_INVALID_PARAMETER, 1);
  EXPECT_THROW(comm.Open(), comm::ECommError);
  ASSERT_TRUE(comm.IsOpen());
  ASSERT_NE(comm.EventThread, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return fake::CommEventPending(comm.DeviceHandle); }, 5s));
  const std::vector<fake::Call> calls = fake::Calls();
  const std::size_t mask =
      Find(calls, 0, [](auto& c) { return c.service == fake::Service::SetCommMask; });
  const std::size_t state =
      Find(calls, 0, [](auto& c) { return c.service == fake::Service::GetCommState; });
  EXPECT_LT(mask, state);
  EXPECT_TRUE(CallsOf(fake::Service::SetupComm).empty());
  comm.Close();
  EXPECT_FALSE(comm.IsOpen());
}

TEST_F(CommLifecycle, TransfersReportTheBytesDoneAtOnce) {
  OpenCleared();
  EXPECT_EQ(comm.Write("?M", 2), 2);
  EXPECT_EQ(CallsOf(fake::Service::WriteFile).at(0).text, "?M");
  EXPECT_EQ(comm.Write("?", 0), 0);
  fake::Receive("#abc");
  EXPECT_EQ(comm.InputCount(), 4);
  EXPECT_EQ(comm.InputCount(), 4);  // counting takes nothing
  char buffer[8] = {};
  EXPECT_EQ(comm.Read(buffer, 0), 0);
  EXPECT_EQ(comm.Read(buffer, 1), 1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(comm.InputCount(), 3);
  EXPECT_EQ(comm.Read(buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(comm.InputCount(), 0);
}

TEST_F(CommLifecycle, ANegativeCountIsARangeErrorAndTransfersNothing) {
  OpenCleared();
  char buffer[4] = {};
  EXPECT_THROW(comm.Write("?", -1), rtl::ERangeError);
  EXPECT_THROW(comm.Read(buffer, INT32_MIN), rtl::ERangeError);
  EXPECT_TRUE(fake::Calls().empty()) << fake::Calls().front().ToString();
}

TEST_F(CommLifecycle, InputCountLeavesTheEventStatusAlone) {
  OpenCleared();
  winapi::COMSTAT status{};
  status.cbInQue = 7;
  fake::SetLineStatus(winapi::CE_FRAME, status);
  EXPECT_EQ(comm.InputCount(), 7);
  EXPECT_EQ(comm.LineStatus.cbInQue, 0u);
  EXPECT_EQ(comm.LineErrors, 0u);
  // A failed status query counts nothing, and says so: -1, as for a closed port.
  fake::FailCall(fake::Service::ClearCommError, winapi::ERROR_GEN_FAILURE, 1);
  EXPECT_EQ(comm.InputCount(), -1);
  EXPECT_TRUE(comm.IsOpen());
  // A count beyond the signed 32-bit range is a range error.
  status.cbInQue = 0x80000000u;
  fake::SetLineStatus(0, status);
  EXPECT_THROW(comm.InputCount(), rtl::ERangeError);
  status.cbInQue = 0x7FFFFFFFu;
  fake::SetLineStatus(0, status);
  EXPECT_EQ(comm.InputCount(), INT32_MAX);
}

TEST_F(CommDestruction, DestroyingAnOpenComponentClosesItsDevice) {
  // Alone, and as a component owned by another that is destroyed.
  auto alone = std::make_unique<TComm>(nullptr);
  alone->SetDeviceName("COM3");
  alone->Open();
  auto owner = std::make_unique<rtl::TComponent>(nullptr);
  auto* owned = new TComm(owner.get());  // the owner frees it
  owned->SetDeviceName("COM4");
  owned->Open();
  ASSERT_EQ(CallsOf(fake::Service::CreateFileA).size(), 2u);
  alone.reset();
  owner.reset();
  ExpectEveryHandleClosed();
}

// A transfer that did nothing says why: the system's code of a refusal, and 0 for one that
// completed or is pending, or a port that was closed.
TEST_F(CommLifecycle, ARefusedTransferKeepsTheSystemsCode) {
  using fake::Service;
  const struct {
    const char* name;
    std::function<void()> arrange;  // on the open port
    winapi::DWORD writeError, readError;
  } rows[] = {
      {"done", [] { fake::Receive("#"); }, 0, 0},
      {"pending",
       [] {
         fake::SetWriteMode(fake::Transfer::Pending);
         fake::SetReadMode(fake::Transfer::Pending);
       },
       0, 0},
      {"refused",
       [] {
         fake::FailCall(Service::WriteFile, winapi::ERROR_GEN_FAILURE, 1);
         fake::FailCall(Service::ReadFile, winapi::ERROR_BAD_COMMAND, 1);
       },
       winapi::ERROR_GEN_FAILURE, winapi::ERROR_BAD_COMMAND},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::SetWriteMode(fake::Transfer::AtOnce);
    fake::SetReadMode(fake::Transfer::AtOnce);
    OpenCleared();
    row.arrange();
    char buffer[1] = {};
    comm.Write("?", 1);
    EXPECT_EQ(comm.WriteError(), row.writeError);
    comm.Read(buffer, 1);
    EXPECT_EQ(comm.ReadError(), row.readError);
    comm.Close();
  }
  // A refusal is forgotten by the next transfer, and a closed port tells none.
  OpenCleared();
  fake::FailCall(Service::WriteFile, winapi::ERROR_GEN_FAILURE, 1);
  EXPECT_EQ(comm.Write("?", 1), 0);
  EXPECT_EQ(comm.WriteError(), winapi::ERROR_GEN_FAILURE);
  EXPECT_EQ(comm.Write("?", 1), 1);
  EXPECT_EQ(comm.WriteError(), 0u);
  comm.Close();
  char buffer[1] = {};
  EXPECT_EQ(comm.Write("?", 1), 0);
  EXPECT_EQ(comm.Read(buffer, 1), 0);
  EXPECT_EQ(comm.WriteError(), 0u);
  EXPECT_EQ(comm.ReadError(), 0u);
}

TEST_F(CommLifecycle, WithoutTransferEventsTransfersAreRefused) {
  fake::FailCall(fake::Service::CreateEventA, winapi::ERROR_NOT_ENOUGH_MEMORY, 2);
  comm.Open();
  fake::Receive("#");
  char buffer[1] = {};
  EXPECT_EQ(comm.Write("?", 1), 0);
  EXPECT_EQ(comm.Read(buffer, 1), 0);
  EXPECT_EQ(comm.InputCount(), 1);
  EXPECT_TRUE(CallsOf(fake::Service::WriteFile).empty());
  EXPECT_TRUE(CallsOf(fake::Service::ReadFile).empty());
  // Each says why: the code the event's creation failed with.
  EXPECT_EQ(comm.WriteError(), winapi::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(comm.ReadError(), winapi::ERROR_NOT_ENOUGH_MEMORY);
}

// --- Requests still pending when their record is wanted again or the device is closed -------

class CommPendingRequests : public CommTest {
 protected:
  // Ends the pending request from another thread a little later, as a device would.
  void CompleteLater(std::function<void()> complete) {
    helper = std::thread([complete = std::move(complete)] {
      std::this_thread::sleep_for(30ms);
      complete();
    });
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
    CommTest::TearDown();
  }

  std::thread helper;
};

bool IsWait(const fake::Call& call, winapi::HANDLE event) {
  return call.service == fake::Service::WaitForMultipleObjects && call.args.size() == 4 &&
         call.args[3] == reinterpret_cast<std::uintptr_t>(event);
}

TEST_F(CommPendingRequests, ANewWriteAfterThePendingOneEndedReusesItsRecord) {
  OpenCleared();
  fake::SetWriteMode(fake::Transfer::Pending);
  EXPECT_EQ(comm.Write("?", 1), 0);
  ASSERT_TRUE(fake::CompleteWrite());
  fake::SetWriteMode(fake::Transfer::AtOnce);
  EXPECT_EQ(comm.Write("M", 1), 1);

  const std::vector<fake::Call> calls = fake::Calls();
  const std::size_t first =
      Find(calls, 0, [](auto& c) { return c.service == fake::Service::WriteFile; });
  const std::size_t wait = Find(calls, first, [&](auto& c) { return IsWait(c, comm.WriteDone); });
  const std::size_t result = Find(calls, wait, [&](auto& c) {
    return c.service == fake::Service::GetOverlappedResult && c.record == comm.WriteWait.get();
  });
  const std::size_t second =
      Find(calls, result, [](auto& c) { return c.service == fake::Service::WriteFile; });
  ASSERT_LT(second, calls.size());
  EXPECT_EQ(calls[wait].args[2], 0u);    // only looks whether it has ended
  EXPECT_EQ(calls[result].args[0], 0u);  // collects its end without waiting
  EXPECT_EQ(calls[first].args[1], reinterpret_cast<std::uintptr_t>(comm.WriteDone));
  EXPECT_TRUE(CallsOf(fake::Service::PurgeComm).empty());  // a write that ended is not cancelled
  EXPECT_TRUE(fake::Misuses().empty()) << fake::Misuses().front();
}

// Flow control (CTS low) can hold a write for good: the next one must not wait for it, and Close
// must not either.
TEST_F(CommPendingRequests, AWriteTheDeviceHoldsNeitherBlocksTheNextWriteNorClose) {
  OpenCleared();
  fake::SetWriteMode(fake::Transfer::Pending);
  EXPECT_EQ(comm.Write("?", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(comm.Write("M", 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the second write waited";
  // Refused: the record is still the first request's, and that request goes on.
  EXPECT_EQ(CallsOf(fake::Service::WriteFile).size(), 1u);
  EXPECT_TRUE(CallsOf(fake::Service::PurgeComm).empty());

  const winapi::HANDLE device = comm.DeviceHandle;
  const auto closing = std::chrono::steady_clock::now();
  comm.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms) << "Close waited for the write";
  const std::vector<fake::Call> calls = fake::Calls();
  const std::size_t purge = Find(calls, 0, [](auto& c) {
    return c.service == fake::Service::PurgeComm && (c.args[0] & winapi::PURGE_TXABORT) != 0;
  });
  const std::size_t result = Find(calls, purge, [&](auto& c) {
    return c.service == fake::Service::GetOverlappedResult && c.record == comm.WriteWait.get();
  });
  const std::size_t close = Find(calls, result, [&](auto& c) {
    return c.service == fake::Service::CloseHandle && c.handle == device;
  });
  ASSERT_LT(close, calls.size());
  // What the line did not take is dropped before the device goes; the end is only looked for.
  EXPECT_EQ(calls[purge].args[0], winapi::PURGE_TXABORT | winapi::PURGE_TXCLEAR);
  EXPECT_EQ(calls[result].args[0], 0u);
  EXPECT_FALSE(fake::CompleteWrite()) << "a write outlived Close";
  EXPECT_TRUE(fake::Misuses().empty()) << fake::Misuses().front();
}

TEST_F(CommPendingRequests, ANewReadCancelsThePendingOneAndKeepsTheReceivedBytes) {
  OpenCleared();
  fake::SetReadMode(fake::Transfer::Pending);
  char first[4] = {};
  EXPECT_EQ(comm.Read(first, 4), 0);
  fake::Receive("#");  // arrives while the read still waits
  fake::SetReadMode(fake::Transfer::AtOnce);
  char second[4] = {};
  EXPECT_EQ(comm.Read(second, 4), 1);
  EXPECT_EQ(second[0], '#');

  const std::vector<fake::Call> calls = fake::Calls();
  const std::size_t purge =
      Find(calls, 0, [](auto& c) { return c.service == fake::Service::PurgeComm; });
  ASSERT_LT(purge, calls.size());
  EXPECT_EQ(calls[purge].args[0], winapi::PURGE_RXABORT);  // abort only, no clearing
  const std::size_t result = Find(calls, purge, [&](auto& c) {
    return c.service == fake::Service::GetOverlappedResult && c.record == comm.ReadWait.get();
  });
  const std::size_t read =
      Find(calls, result, [](auto& c) { return c.service == fake::Service::ReadFile; });
  EXPECT_LT(read, calls.size());
}

TEST_F(CommPendingRequests, APendingReadFillsTheCallersBufferWhenItEnds) {
  OpenCleared();
  fake::SetReadMode(fake::Transfer::Pending);
  char buffer[4] = {};
  EXPECT_EQ(comm.Read(buffer, 4), 0);
  EXPECT_TRUE(fake::CompleteRead("#"));
  EXPECT_EQ(buffer[0], '#');
  comm.Close();
}

TEST_F(CommPendingRequests, CloseEndsPendingRequestsBeforeClosingTheDevice) {
  OpenCleared();
  fake::SetWriteMode(fake::Transfer::Pending);
  fake::SetReadMode(fake::Transfer::Pending);
  char buffer[4] = {};
  EXPECT_EQ(comm.Write("?", 1), 0);
  EXPECT_EQ(comm.Read(buffer, 4), 0);
  const winapi::HANDLE device = comm.DeviceHandle;
  CompleteLater([] { fake::CompleteWrite(); });
  comm.Close();

  const std::vector<fake::Call> calls = fake::Calls();
  const std::size_t close = Find(calls, 0, [&](auto& c) {
    return c.service == fake::Service::CloseHandle && c.handle == device;
  });
  ASSERT_LT(close, calls.size());
  for (const winapi::OVERLAPPED* record : {comm.WriteWait.get(), comm.ReadWait.get()}) {
    EXPECT_LT(Find(calls, 0,
                   [&](auto& c) {
                     return c.service == fake::Service::GetOverlappedResult && c.record == record;
                   }),
              close);
  }
  ExpectEveryHandleClosed();
  // A later opening starts with no request of the earlier one.
  comm.Open();
  fake::SetReadMode(fake::Transfer::AtOnce);
  EXPECT_EQ(comm.Read(buffer, 4), 0);
  for (const fake::Call& purge : CallsOf(fake::Service::PurgeComm)) {
    EXPECT_NE(purge.handle, comm.DeviceHandle);
  }
}

// A transfer the device does not end when told to (it refuses the abort, or its driver ends
// nothing, as with an adapter pulled out) holds neither the next transfer nor Close: the device
// is closed all the same, a record whose request may still end is never freed, and the port
// opens and transfers again.
TEST_F(CommPendingRequests, ATransferTheDeviceWillNotEndHoldsNeitherCloseNorTheNextOpening) {
  const struct {
    const char* name;
    bool write;         // else a read
    bool abortRefused;  // else the request ends on nothing at all
  } rows[] = {
      {"write, abort refused", true, true},
      {"write, never ends", true, false},
      {"read, abort refused", false, true},
      {"read, never ends", false, false},
  };
  const auto hangAfter = 10s;
  char buffer[4] = {};  // the pending read's: it outlives every request that may fill it
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    auto port = std::make_unique<ProbeComm>(nullptr);
    port->SetDeviceName("COM3");
    port->Open();
    const auto transfer = [&](const char* bytes) {
      return row.write ? port->Write(bytes, 1) : port->Read(buffer, 4);
    };
    const fake::Transfer mode = row.abortRefused ? fake::Transfer::Pending : fake::Transfer::Stuck;
    fake::SetWriteMode(row.write ? mode : fake::Transfer::AtOnce);
    fake::SetReadMode(row.write ? fake::Transfer::AtOnce : mode);
    if (row.abortRefused) fake::FailCall(fake::Service::PurgeComm, winapi::ERROR_GEN_FAILURE);
    EXPECT_EQ(transfer("?"), 0);

    // The record is still the first request's: the next transfer of that direction is refused,
    // as while a request is pending, and the first one goes on.
    std::int32_t next = -1;
    EXPECT_TRUE(corvane_test::ReturnsWithin(hangAfter, [&] { next = transfer("M"); }))
        << "the next transfer waited for the first one";
    EXPECT_EQ(next, 0);
    EXPECT_EQ(row.write ? port->WriteError() : port->ReadError(), 0u);
    EXPECT_EQ(CallsOf(row.write ? fake::Service::WriteFile : fake::Service::ReadFile).size(), 1u);

    const winapi::HANDLE device = port->DeviceHandle;
    EXPECT_TRUE(corvane_test::ReturnsWithin(hangAfter, [&] { port->Close(); })) << "Close hung";
    EXPECT_FALSE(port->IsOpen());
    EXPECT_FALSE(fake::IsOpenHandle(device));
    // The device was closed with the request pending, as meant: no other misuse.
    const std::vector<std::string> closedBusy = {
        "CloseHandle: device closed while a request was pending"};
    EXPECT_EQ(fake::Misuses(), closedBusy);

    // The next opening transfers on a record of its own: the fake reports a record handed to a
    // new request while its old one runs.
    fake::SetWriteMode(fake::Transfer::AtOnce);
    fake::SetReadMode(fake::Transfer::AtOnce);
    port->Open();
    EXPECT_EQ(port->Write("?", 1), 1);
    fake::Receive("#");
    char answer[4] = {};
    EXPECT_EQ(port->Read(answer, 4), 1);
    EXPECT_EQ(answer[0], '#');
    port->Close();
    EXPECT_EQ(fake::Misuses(), closedBusy);

    // The component goes. A request that not even the closing ended writes its end into its
    // record when the driver ends it at last: under ASan a freed record fails here.
    port.reset();
    if (!row.abortRefused) {
      EXPECT_TRUE(row.write ? fake::CompleteWrite() : fake::CompleteRead("#"));
    }
    EXPECT_TRUE(fake::OpenHandles().empty());
  }
  fake::Reset();
}

// The limits of a transfer's end, loosely but both ways: a device that takes the abort and still
// ends nothing is waited for about the one limit (1 s), one that refuses it gets one look.
// A limit moved to 30 ms, to 10 s, or given to the refused abort too, shows here.
TEST_F(CommPendingRequests, TheAbortOfATransferIsWaitedForItsOneLimit) {
  const std::chrono::milliseconds limit =
      1s;  // the one limit, as docs/behaviour.md gives it (not the constant: it is tested)
  const struct {
    const char* name;
    bool write;
    bool abortRefused;
  } rows[] = {
      {"write, never ends", true, false},
      {"read, never ends", false, false},
      {"write, abort refused", true, true},
      {"read, abort refused", false, true},
  };
  char buffer[4] = {};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    auto port = std::make_unique<ProbeComm>(nullptr);
    port->SetDeviceName("COM3");
    port->Open();
    const fake::Transfer mode = row.abortRefused ? fake::Transfer::Pending : fake::Transfer::Stuck;
    fake::SetWriteMode(row.write ? mode : fake::Transfer::AtOnce);
    fake::SetReadMode(row.write ? fake::Transfer::AtOnce : mode);
    if (row.abortRefused) fake::FailCall(fake::Service::PurgeComm, winapi::ERROR_GEN_FAILURE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(row.write ? port->Write("?", 1) : port->Read(buffer, 4), 0);
    port->Close();
    const auto took = std::chrono::steady_clock::now() - start;
    if (row.abortRefused) {
      EXPECT_LT(took, limit / 2) << "a refused abort was waited for";
    } else {
      EXPECT_GT(took, limit / 2);
      EXPECT_LT(took, limit * 3);
    }
    port.reset();
    if (!row.abortRefused) {
      EXPECT_TRUE(row.write ? fake::CompleteWrite() : fake::CompleteRead("#"));
    }
  }
  fake::Reset();
}

}  // namespace
}  // namespace commtest
