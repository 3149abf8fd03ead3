// The POSIX backend's handle table, its last-error value and its one errno translation.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>

#include "serial/posix_internal.h"

namespace winapi::posix {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Handle values count up from 1 and stay below 2^31, so no handle is 0 (NULL, what a failed
// CreateEventA answers) or -1 (INVALID_HANDLE_VALUE), not even when a caller keeps it in 32 bits,
// and a closed handle's value comes back only after two thousand million others.
constexpr std::uintptr_t kLargestHandle = 0x7FFFFFFF;

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::uintptr_t last = 0;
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
  do table.last = table.last % kLargestHandle + 1;
  while (table.objects.count(table.last) != 0);
  table.objects.emplace(table.last, std::move(object));
  return reinterpret_cast<HANDLE>(table.last);
}

std::shared_ptr<Object> Find(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  const auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return found != table.objects.end() ? found->second : nullptr;
}

std::shared_ptr<Object> Remove(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  auto node = table.objects.extract(reinterpret_cast<std::uintptr_t>(handle));
  return node ? std::move(node.mapped()) : nullptr;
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
