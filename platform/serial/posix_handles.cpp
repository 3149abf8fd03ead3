// The POSIX backend's handle table, its last-error value and its one errno translation.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>

#include "serial/posix_internal.h"

namespace winapi::posix {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Handle value layout: generation in bits 16-30, slot number + 1 in bits 0-15. Both parts are
// never 0, so no handle is 0 (NULL, what a failed CreateEventA answers), and bit 31 stays clear,
// so no handle is -1 (INVALID_HANDLE_VALUE), not even when a caller keeps it in 32 bits.
constexpr std::uintptr_t kSlotBits = 16;
constexpr std::uintptr_t kSlotMask = (std::uintptr_t{1} << kSlotBits) - 1;
constexpr std::uintptr_t kGenerationMask = 0x7FFF;

struct Slot {
  std::uintptr_t generation = 1;
  std::shared_ptr<Object> object;
};

struct Table {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<std::size_t> free;

  // The slot a handle names while its object is in the table; null for any other value.
  Slot* Live(HANDLE handle, std::size_t& index) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    const std::uintptr_t generation = value >> kSlotBits;
    index = (value & kSlotMask) - 1;
    if ((value & kSlotMask) == 0 || generation == 0 || generation > kGenerationMask ||
        index >= slots.size())
      return nullptr;
    Slot& slot = slots[index];
    return slot.generation == generation && slot.object ? &slot : nullptr;
  }
};

Table& TheTable() {
  // Built in place and never destroyed: a handle closed by a static destructor after main has
  // returned must still find the table.
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const table = ::new (static_cast<void*>(storage)) Table();
  return *table;
}

// The errno values with a meaning of their own here, by what they mean; every other one (EIO
// too) is ERROR_GEN_FAILURE. EAGAIN (EWOULDBLOCK) is the lock of another opener.
struct ErrnoGroup {
  DWORD code;
  int errors[7];  // the unused rest is 0, which is never an error
};
constexpr ErrnoGroup kErrnoGroups[] = {
    {ERROR_FILE_NOT_FOUND, {ENOENT, ENXIO, ENODEV}},
    {ERROR_PATH_NOT_FOUND, {ENOTDIR, ENAMETOOLONG, ELOOP}},
    {ERROR_TOO_MANY_OPEN_FILES, {EMFILE, ENFILE}},
    {ERROR_ACCESS_DENIED, {EACCES, EPERM, EBUSY, EAGAIN, EISDIR, EROFS, ETXTBSY}},
    {ERROR_INVALID_HANDLE, {EBADF}},
    {ERROR_NOT_ENOUGH_MEMORY, {ENOMEM}},
    {ERROR_INVALID_PARAMETER, {EINVAL, ERANGE}},
    {ERROR_NOT_SUPPORTED, {ENOTTY, ENOSYS, EOPNOTSUPP}},
    {ERROR_BROKEN_PIPE, {EPIPE}},
};

}  // namespace

void SetLastError(DWORD code) { lastError = code; }

DWORD ErrorFromErrno(int error) {
  if (error == 0) return ERROR_SUCCESS;
  for (const ErrnoGroup& group : kErrnoGroups)
    if (std::find(std::begin(group.errors), std::end(group.errors), error) !=
        std::end(group.errors))
      return group.code;
  return ERROR_GEN_FAILURE;
}

namespace handles {

HANDLE Insert(std::shared_ptr<Object> object) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  std::size_t index = table.slots.size();
  if (!table.free.empty()) {
    index = table.free.back();
    table.free.pop_back();
  } else if (index >= kSlotMask) {  // slot + 1 must fit the low part
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  } else {
    table.slots.emplace_back();
  }
  Slot& slot = table.slots[index];
  slot.object = std::move(object);
  return reinterpret_cast<HANDLE>((slot.generation << kSlotBits) | (index + 1));
}

std::shared_ptr<Object> Find(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  std::size_t index;
  const Slot* slot = table.Live(handle, index);
  return slot != nullptr ? slot->object : nullptr;
}

std::shared_ptr<Object> Remove(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  std::size_t index;
  Slot* slot = table.Live(handle, index);
  if (slot == nullptr) return nullptr;
  std::shared_ptr<Object> object = std::move(slot->object);
  slot->generation = slot->generation == kGenerationMask ? 1 : slot->generation + 1;
  table.free.push_back(index);
  return object;
}

}  // namespace handles

}  // namespace winapi::posix

namespace winapi {

DWORD GetLastError() { return posix::lastError; }

BOOL CloseHandle(HANDLE object) {
  return posix::Guarded(FALSE, [&] {
    std::shared_ptr<posix::Object> closed = posix::handles::Remove(object);
    if (!closed) return posix::Fail(ERROR_INVALID_HANDLE);
    closed->Close();
    return TRUE;
  });
}

}  // namespace winapi
