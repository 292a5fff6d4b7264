#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/pending_names.h"

namespace vorlex {

namespace {

// A slot is free while its folder is -1. The names are written before the
// folder is published, so a handler that sees the folder sees the names.
struct Slot {
  std::atomic<int> folder{-1};
  char name[NAME_MAX + 1];
  char restore_as[NAME_MAX + 1];
};

Slot slots[kMaxPendingNames];

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler reads the slots");

bool CopyName(char (&to)[NAME_MAX + 1], const char* from) {
  size_t length = std::strlen(from);
  if (length > NAME_MAX) return false;
  std::memcpy(to, from, length + 1);
  return true;
}

}  // namespace

PendingName AddPendingName(int folder, const char* name,
                           const char* restore_as) {
  for (int i = 0; i < kMaxPendingNames; ++i) {
    int expected = -1;
    // Claim the slot with a folder no handler acts on, then fill it.
    if (!slots[i].folder.compare_exchange_strong(expected, -2)) continue;
    if (!CopyName(slots[i].name, name) ||
        !CopyName(slots[i].restore_as, restore_as ? restore_as : "")) {
      slots[i].folder.store(-1);
      return -1;
    }
    slots[i].folder.store(folder);
    return i;
  }
  return -1;
}

void DropPendingName(PendingName pending) {
  if (pending >= 0 && pending < kMaxPendingNames) {
    slots[pending].folder.store(-1);
  }
}

namespace {

// The threads in the middle of a NameChange, and whether a handler has
// begun to undo.
std::atomic<int> changing{0};
std::atomic<bool> undoing{false};

}  // namespace

void UndoPendingNames() {
  undoing.store(true);
  // Only another thread can be inside: this one holds its signals while it
  // is. What it does there is a few system calls.
  while (changing.load() != 0) {
  }
  for (Slot& slot : slots) {
    int folder = slot.folder.load();
    if (folder < 0) continue;
    if (slot.restore_as[0] != '\0') {
      renameat(folder, slot.name, folder, slot.restore_as);
    } else {
      unlinkat(folder, slot.name, 0);
    }
  }
}

SignalsHeld::SignalsHeld() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

NameChange::NameChange() {
  changing.fetch_add(1);
  if (undoing.load()) {
    changing.fetch_sub(1);
    for (;;) pause();
  }
}

NameChange::~NameChange() { changing.fetch_sub(1); }

}  // namespace vorlex
