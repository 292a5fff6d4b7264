// rand_s(), which draws from the system's random source, is declared only
// when this is defined before <stdlib.h>.
#define _CRT_RAND_S

#include <windows.h>
// After <windows.h>, which they need.
#include <aclapi.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string_view>
#include <vector>

#include "platform/edit_folder.h"
#include "platform/edit_session.h"
#include "platform/file.h"
#include "platform/system_windows.h"
#include "vorlex/base/error.h"

namespace vorlex {

namespace {

// The editor when the user names none: every Windows has it.
constexpr wchar_t kDefaultEditor[] = L"notepad";
// The console tells a console editor of its close as it tells this
// process; one still running this long after is ended, so that the edit
// can keep what it saved before the system ends this process. A GUI editor
// (notepad) never hears of the console's close.
constexpr DWORD kEditorGraceMs = 2000;
// How long the handler of a close, logoff or shutdown holds off the end of
// the process while the edit stops: the system ends a process some five
// seconds after its console closes, handler or not.
constexpr DWORD kEditEndWaitMs = 4000;
// How many random names a private folder tries before it gives up.
constexpr int kFolderAttempts = 100;
constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";
constexpr wchar_t kUncPrefix[] = L"\\\\";

// The console's event noted last, as the C runtime numbers it, or 0.
std::atomic<int> received_signal{0};

// What the console's handler and the edit share. Made once and kept for
// the life of the process: the console runs a handler on a thread of its
// own, which may still be in it when the EditSignals that installed it
// goes.
struct SharedEvents {
  // Set when an event is noted, to wake RunEditor(); reset by the wait.
  HANDLE noted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Set when the edit is over: what it made is removed or kept.
  HANDLE editOver = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

const SharedEvents& Events() {
  static const SharedEvents events;
  return events;
}

// The C runtime's number for the console's `event`, or 0 for none it
// sends today.
int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
  }
  return 0;
}

// The handler of an EditSignals. Ctrl-C and Ctrl-Break are handled: the
// process goes on, and the edit decides. After a close, logoff or shutdown
// the system ends the process as soon as a handler returns, so this one
// first waits until the edit is over, then lets the next handler end the
// process: InstallSignalCleanup()'s, else the system's.
BOOL WINAPI Note(DWORD event) {
  const int signal_number = SignalOf(event);
  if (signal_number == 0) return FALSE;
  received_signal = signal_number;
  SetEvent(Events().noted);
  if (signal_number != SIGTERM) return TRUE;
  WaitForSingleObject(Events().editOver, kEditEndWaitMs);
  return FALSE;
}

// The user's editor: %VISUAL%, else %EDITOR%, else kDefaultEditor.
std::wstring EditorSetting() {
  for (const wchar_t* variable : {L"VISUAL", L"EDITOR"}) {
    const wchar_t* value = _wgetenv(variable);
    if (value != nullptr && *value != L'\0') return value;
  }
  return kDefaultEditor;
}

// Where the private folders go: the folder GetTempPathW() names, in long
// names (it may give short ones such as RUNNER~1), without the backslash
// at its end. On error, return the reason.
std::error_code TemporaryFolder(std::string* folder) {
  wchar_t given[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, given);
  if (length == 0 || length > MAX_PATH) return LastWindowsError();
  std::wstring name(given, length);
  const DWORD needed = GetLongPathNameW(given, nullptr, 0);
  if (needed > 0) {
    std::wstring long_name(needed, L'\0');
    const DWORD got = GetLongPathNameW(given, &long_name[0], needed);
    if (got > 0 && got < needed) name.assign(long_name, 0, got);
  }
  if (name.back() == L'\\') name.pop_back();
  *folder = Narrow(name);
  return {};
}

// kEditFolderRandomLength letters and digits from the system's random
// source. On error, return the reason.
std::error_code RandomPart(std::string* part) {
  part->clear();
  for (size_t i = 0; i < kEditFolderRandomLength; ++i) {
    unsigned int random;
    if (rand_s(&random) != 0) {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    *part += kTemporaryAlphabet[random % (sizeof kTemporaryAlphabet - 1)];
  }
  return {};
}

std::error_code WriteNewFile(const std::string& path, const std::string& text) {
  const HANDLE handle = OpenHandle(SystemPath(path), GENERIC_WRITE, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
  // Closing a handle reports no failed write on Windows: there is no error
  // of the close to look at.
  UniqueFd file;
  if (std::error_code error = DescriptorOf(handle, &file)) return error;
  return WriteAll(file.get(), text.data(), text.size());
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(SystemPath(path).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

// Remove the folder `folder` (SystemPath() form) and everything in it, as
// far as it can. A link or junction within is removed as itself: what it
// leads to stays untouched.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  const HANDLE listing =
      FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                       FindExSearchNameMatch, nullptr, 0);
  if (listing != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + entry.cFileName;
      const DWORD attributes = entry.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // A read-only file cannot be deleted as it is.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
          SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        DeleteFileW(path.c_str());
      } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        RemoveDirectoryW(path.c_str());
      } else {
        RemoveTree(path);
      }
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
  }
  RemoveDirectoryW(folder.c_str());
}

// Whether `folder` is a folder itself, not a link or junction, and owned by
// `user`: anyone may make a folder of a private folder's name in a shared
// temporary folder, but none may give it to another user.
bool IsOwnFolder(const std::string& folder, PSID user) {
  const HANDLE handle =
      OpenHandle(SystemPath(folder), READ_CONTROL, OPEN_EXISTING,
                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION facts;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool own =
      GetFileInformationByHandle(handle, &facts) &&
      (facts.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
          FILE_ATTRIBUTE_DIRECTORY &&
      GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr,
                      &descriptor) == ERROR_SUCCESS &&
      EqualSid(owner, user);
  LocalFree(descriptor);
  CloseHandle(handle);
  return own;
}

// Whether the process `process` has ended. One that cannot be asked (it
// belongs to another user) still runs.
bool ProcessEnded(DWORD process) {
  const HANDLE handle =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD status;
  const bool ended =
      GetExitCodeProcess(handle, &status) && status != STILL_ACTIVE;
  CloseHandle(handle);
  return ended;
}

// `path`, a full path in SystemPath() form, without the \\?\ prefix (and
// \\?\UNC\ as \\) where the plain path names the same file: it is shorter
// than MAX_PATH, and the system's reading of plain paths, which drops
// trailing dots and spaces and takes CON or NUL for devices, leaves it as
// it is.
std::wstring PlainWherePossible(const std::wstring& path) {
  std::wstring plain;
  if (path.rfind(kLongUncPrefix, 0) == 0) {
    plain = kUncPrefix + path.substr(std::wstring_view(kLongUncPrefix).size());
  } else if (path.rfind(kLongPathPrefix, 0) == 0) {
    plain = path.substr(std::wstring_view(kLongPathPrefix).size());
  } else {
    return path;
  }
  if (plain.size() >= MAX_PATH) return path;
  wchar_t read[MAX_PATH];
  const DWORD length = GetFullPathNameW(plain.c_str(), MAX_PATH, read, nullptr);
  return plain == std::wstring_view(read, length < MAX_PATH ? length : 0)
             ? plain
             : path;
}


}  // namespace

// Nothing is kept for each object: the handler list is the console's, and
// the events outlive every object (SharedEvents).
struct EditSignals::Saved {};

EditSignals::EditSignals() {
  ResetEvent(Events().editOver);
  SetConsoleCtrlHandler(Note, TRUE);
}

EditSignals::~EditSignals() {
  // First, so that a handler waiting for the edit returns: the console
  // may hold its handler list while one runs, and the removal wait for it.
  SetEvent(Events().editOver);
  SetConsoleCtrlHandler(Note, FALSE);
}

int EditSignals::Received() { return received_signal; }


std::error_code PrivateFolder::Create(const std::string& file,
                                      const std::string& name,
                                      const std::string& text) {
  ProcessUser user;
  std::string base;
  PSECURITY_DESCRIPTOR descriptor;
  if (std::error_code error = FindUser(&user)) return error;
  if (std::error_code error = TemporaryFolder(&base)) return error;
  if (std::error_code error =
          UserOnlyDescriptor(user.user.User.Sid, /*inherited=*/true,
                             &descriptor)) {
    return error;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  const std::string stem = base + "\\" + kEditFolderPrefix +
                           std::to_string(GetCurrentProcessId()) + "-";
  std::error_code error;
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    std::string random;
    if ((error = RandomPart(&random))) break;
    const std::string folder = stem + random;
    if (CreateDirectoryW(SystemPath(folder).c_str(), &attributes)) {
      path_ = folder;
      error.clear();
      break;
    }
    const DWORD code = GetLastError();
    error = WindowsError(code);
    if (code != ERROR_ALREADY_EXISTS) break;
  }
  LocalFree(descriptor);
  if (error) return error;
  marker_ = path_ + "\\" + kEditingMarker;
  kept_marker_ = path_ + "\\" + kKeptMarker;
  copy_ = path_ + "\\" + name;
  if ((error = WriteNewFile(marker_, file + "\n"))) return error;
  return WriteNewFile(copy_, text);
}

void PrivateFolder::Keep() {
  kept_ = true;
  // Without MOVEFILE_REPLACE_EXISTING: never over a copy of that name.
  MoveFileExW(SystemPath(marker_).c_str(), SystemPath(kept_marker_).c_str(), 0);
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty() || kept_) return;
  try {
    RemoveTree(SystemPath(path_));
  } catch (const std::bad_alloc&) {
    // Out of memory even for that: the folder is left behind.
  }
}

std::error_code AbsolutePath(const LockedFile& file, std::string* path) {
  std::wstring folder;
  if (std::error_code error = PathOfHandle(HandleOf(file.folder()), &folder)) {
    return error;
  }
  if (folder.back() != L'\\') folder += L'\\';
  *path = Narrow(PlainWherePossible(folder + Wide(file.name())));
  return {};
}

void TidyEarlierEdits(
    const std::string& file, const std::string& name,
    const std::function<void(const std::string& copy)>& keptFound) {
  ProcessUser user;
  std::string base;
  if (FindUser(&user) || TemporaryFolder(&base)) return;
  WIN32_FIND_DATAW entry;
  const HANDLE listing = FindFirstFileExW(
      SystemPath(base + "\\" + kEditFolderPrefix + "*").c_str(),
      FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> copies;
  do {
    const std::string folder_name = Narrow(entry.cFileName);
    DWORD process;
    if (!IsEditFolderName(folder_name.c_str(), &process)) continue;
    const std::string folder = base + "\\" + folder_name;
    if (!IsOwnFolder(folder, user.user.User.Sid)) continue;
    const std::string kept_marker = folder + "\\" + kKeptMarker;
    if (Exists(kept_marker)) {
      std::string marked;
      const std::string copy = folder + "\\" + name;
      if (!ReadWholeFile(kept_marker, &marked) && marked == file + "\n" &&
          Exists(copy)) {
        copies.push_back(copy);
      }
    } else if (ProcessEnded(process)) {
      RemoveTree(SystemPath(folder));
    }
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  std::sort(copies.begin(), copies.end());
  for (const std::string& copy : copies) keptFound(copy);
}

bool RunEditor(const std::string& path, const EditSignals& /*signals*/) {
  std::wstring command = EditorSetting() + L" " + QuotedArgument(Wide(path));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION editor;
  // No handle of this process passes to the editor: it meets the console
  // itself, and the file edited stays this process's alone.
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &editor)) {
    return false;
  }
  CloseHandle(editor.hThread);
  const HANDLE waited[] = {editor.hProcess, Events().noted};
  const DWORD waited_count = Events().noted != nullptr ? 2 : 1;
  // The last Ctrl-C or Ctrl-Break left to the editor.
  int left_to_editor = 0;
  bool ended = false;
  for (;;) {
    // Looked at before each wait too: an event may have come before the
    // first, or between a wait and the next.
    int noted = received_signal;
    if (noted == SIGINT || noted == SIGBREAK) {
      // The console gave it to the editor as well, which may use it, and
      // which decides; unless a close came meanwhile.
      left_to_editor = noted;
      received_signal.compare_exchange_strong(noted, 0);
    } else if (noted != 0) {
      if (WaitForSingleObject(editor.hProcess, kEditorGraceMs) ==
          WAIT_TIMEOUT) {
        TerminateProcess(editor.hProcess, STATUS_CONTROL_C_EXIT);
      }
      ended = WaitForSingleObject(editor.hProcess, INFINITE) == WAIT_OBJECT_0;
      break;
    }
    const DWORD woke =
        WaitForMultipleObjects(waited_count, waited, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0 + 1) {
      ended = woke == WAIT_OBJECT_0;
      break;
    }
  }
  DWORD status = 0;
  const bool have_status =
      ended && GetExitCodeProcess(editor.hProcess, &status);
  CloseHandle(editor.hProcess);
  if (!have_status) return false;
  if (status == STATUS_CONTROL_C_EXIT) {
    // Ended as the console ends a program on Ctrl-C or Ctrl-Break: the
    // edit stops as if the key had come only here.
    int none = 0;
    received_signal.compare_exchange_strong(
        none, left_to_editor != 0 ? left_to_editor : SIGINT);
  }
  return status == 0;
}

}  // namespace vorlex
