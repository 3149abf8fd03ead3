// The POSIX backend's handle table, its last-error value and its one errno translation.
#include <cstdint>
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
constexpr std::size_t kMaxSlots = kSlotMask;  // slot + 1 must fit the low part
constexpr std::uintptr_t kGenerationMask = 0x7FFF;

struct Slot {
  std::uintptr_t generation = 1;
  std::shared_ptr<Object> object;
};

struct Table {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<std::size_t> free;
};

Table& TheTable() {
  // Built in place and never destroyed: a handle closed by a static destructor after main has
  // returned must still find the table.
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const table = ::new (static_cast<void*>(storage)) Table();
  return *table;
}

bool Decode(HANDLE handle, std::size_t& slot, std::uintptr_t& generation) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const std::uintptr_t low = value & kSlotMask;
  generation = value >> kSlotBits;
  if (low == 0 || generation == 0 || generation > kGenerationMask) return false;
  slot = low - 1;
  return true;
}

// The slot a handle names while its object is in the table; null for any other value. Called
// with the table's lock held.
Slot* LiveSlot(Table& table, HANDLE handle, std::size_t& index) {
  std::uintptr_t generation;
  if (!Decode(handle, index, generation) || index >= table.slots.size()) return nullptr;
  Slot& slot = table.slots[index];
  return slot.generation == generation && slot.object ? &slot : nullptr;
}

}  // namespace

void SetLastError(DWORD code) { lastError = code; }

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EAGAIN:  // also EWOULDBLOCK: the lock of another opener
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case ERANGE:
      return ERROR_INVALID_PARAMETER;
    case ENOTTY:
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case EIO:
    default:
      return ERROR_GEN_FAILURE;
  }
}

namespace handles {

HANDLE Insert(std::shared_ptr<Object> object) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  std::size_t index;
  if (!table.free.empty()) {
    index = table.free.back();
    table.free.pop_back();
  } else {
    if (table.slots.size() >= kMaxSlots) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    table.slots.emplace_back();
    index = table.slots.size() - 1;
  }
  Slot& slot = table.slots[index];
  slot.object = std::move(object);
  const std::uintptr_t value = (slot.generation << kSlotBits) | (index + 1);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Find(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  std::size_t index;
  const Slot* slot = LiveSlot(table, handle, index);
  return slot != nullptr ? slot->object : nullptr;
}

std::shared_ptr<Object> Remove(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  std::size_t index;
  Slot* slot = LiveSlot(table, handle, index);
  if (slot == nullptr) return nullptr;
  // The object leaves the table here but is destroyed by the caller, outside the table's lock.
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
