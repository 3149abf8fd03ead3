// The code of an ECommError is the last error of the call that failed, read before anything else
// can change it: building the message allocates, and an allocation may set the last error (on
// Windows, the heap functions do). Here every allocation made while a failure is reported
// scribbles over the last-error value, as such a call would.
#include <cstdlib>
#include <new>

#include "comm_support.h"

namespace {

thread_local bool scribbling = false;
constexpr winapi::DWORD kScribbled = 1234;

void* Allocate(std::size_t size) {
  if (scribbling) winapi::fake::SetLastError(kScribbled);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// Replaced for the whole test program; they only ever scribble while a test asks them to.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace commtest {
namespace {

using CommErrorCode = CommTest;

TEST_F(CommErrorCode, TheErrorCodeIsTheFailedCallsLastErrorReadBeforeTheMessageIsBuilt) {
  struct Case {
    fake::Service call;
    winapi::DWORD error;
    const char* text;
  };
  const Case cases[] = {
      {fake::Service::CreateFileA, winapi::ERROR_FILE_NOT_FOUND,
       "Error accessing specified device"},
      {fake::Service::SetCommState, winapi::ERROR_INVALID_PARAMETER,
       "Error updating DataControlBlock"},
      {fake::Service::SetupComm, winapi::ERROR_NOT_ENOUGH_MEMORY,
       "Error initializing Read/Write Buffers"},
      {fake::Service::SetCommTimeouts, winapi::ERROR_GEN_FAILURE, "Error updating CommTimeouts"},
  };
  // A name long enough that every step of the message needs memory of its own.
  const std::string name = "COM3-with-a-name-longer-than-any-small-string";
  comm.SetDeviceName(name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    comm.Close();
    fake::FailCall(c.call, c.error, 1);
    scribbling = true;
    try {
      comm.Open();
      scribbling = false;
      ADD_FAILURE() << "Open did not fail";
    } catch (const comm::ECommError& error) {
      scribbling = false;
      EXPECT_EQ(error.ErrorCode, static_cast<std::int32_t>(c.error));
      EXPECT_EQ(std::string(error.what()),
                name + ":" + c.text + " (Error: " + std::to_string(c.error) + ") ");
    }
  }
  comm.Close();
}

}  // namespace
}  // namespace commtest
