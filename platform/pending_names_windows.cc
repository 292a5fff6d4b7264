#include <windows.h>

#include <mutex>
#include <string>

#include "platform/pending_names.h"
#include "platform/system_windows.h"

namespace vorlex {

// On Windows a console's Ctrl-C, Ctrl-Break or closing is handled on a
// thread of its own, not in the middle of another thread's work: the
// handler may lock, allocate and call anything. It waits for every
// NameChange under way, and no new one begins once it has started.

namespace {

struct Slot {
  bool used = false;
  std::wstring name;        // the full path
  std::wstring restore_as;  // the full path, or empty to remove `name`
};

std::mutex slots_mutex;
Slot slots[kMaxPendingNames];

// Held shared by each NameChange, and for good by the handler.
SRWLOCK changing = SRWLOCK_INIT;

}  // namespace

PendingName AddPendingName(int folder, const char* name,
                           const char* restore_as) {
  std::wstring folder_path;
  if (PathOfHandle(HandleOf(folder), &folder_path)) return -1;
  folder_path += L'\\';
  std::lock_guard<std::mutex> lock(slots_mutex);
  for (int i = 0; i < kMaxPendingNames; ++i) {
    if (slots[i].used) continue;
    slots[i].used = true;
    slots[i].name = folder_path + Wide(name);
    slots[i].restore_as =
        restore_as != nullptr ? folder_path + Wide(restore_as) : L"";
    return i;
  }
  return -1;
}

void DropPendingName(PendingName pending) {
  if (pending < 0 || pending >= kMaxPendingNames) return;
  std::lock_guard<std::mutex> lock(slots_mutex);
  slots[pending].used = false;
}

void UndoPendingNames() {
  AcquireSRWLockExclusive(&changing);
  std::lock_guard<std::mutex> lock(slots_mutex);
  for (Slot& slot : slots) {
    if (!slot.used) continue;
    if (!slot.restore_as.empty()) {
      MoveFileExW(slot.name.c_str(), slot.restore_as.c_str(),
                  MOVEFILE_REPLACE_EXISTING);
    } else {
      // A file still open here goes when the process ends, a moment later.
      DeleteFileW(slot.name.c_str());
    }
  }
}

// No signal interrupts a thread on Windows.
SignalsHeld::SignalsHeld() {}
SignalsHeld::~SignalsHeld() {}

NameChange::NameChange() { AcquireSRWLockShared(&changing); }

NameChange::~NameChange() { ReleaseSRWLockShared(&changing); }

}  // namespace vorlex
