// Names a rewrite has put in a folder for a moment: temporary files, and an
// original moved aside. A signal handler undoes them with
// UndoPendingNames(), so that an interrupted run leaves the folder as it
// found it.

#ifndef VORLEX_PLATFORM_PENDING_NAMES_H_
#define VORLEX_PLATFORM_PENDING_NAMES_H_

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace vorlex {

// Room for this many names at once, enough for the two groups a
// conversion batch holds; a registration beyond it fails.
constexpr int kMaxPendingNames = 320;

// A registration; -1 stands for none.
using PendingName = int;

// Remember that `name` in the folder `folder` is to be removed (when
// `restore_as` is null) or renamed back to `restore_as` if the process is
// interrupted. Both names must be shorter than 256 bytes. Return the
// registration, or -1 when there is no room or a name is too long.
[[nodiscard]] PendingName AddPendingName(int folder, const char* name,
                                         const char* restore_as = nullptr);

// Forget a registration, once its name is gone or has its final place.
// Does nothing for -1.
void DropPendingName(PendingName pending);

// Remove or rename back every registered name. Only async-signal-safe
// calls: meant for a signal handler. Another thread in the middle of a
// NameChange is waited for, and makes no further change: the process is
// about to end.
void UndoPendingNames();

// While an object of this class lives, the calling thread receives no
// catchable signal; they arrive once it goes.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();

  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
#if !defined(_WIN32)
  sigset_t saved_;
#endif
};

// A change of names in a folder together with its registration: while it
// lives, the calling thread receives no signal (held as SignalsHeld does),
// and a signal handler on another thread waits for it to end before it
// undoes the registered names. Once a handler has begun, a new NameChange
// never returns: the thread waits for the process to end.
class NameChange {
 public:
  NameChange();
  ~NameChange();

  NameChange(const NameChange&) = delete;
  NameChange& operator=(const NameChange&) = delete;

 private:
  SignalsHeld held_;
};

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_PENDING_NAMES_H_
