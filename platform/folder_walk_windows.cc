#include <windows.h>

#include <string>
#include <vector>

#include "platform/folder_walk.h"
#include "platform/system_windows.h"

namespace vorlex {

// Each folder is held open without FILE_SHARE_DELETE while it is listed and
// walked: Windows then lets no one rename or remove it, or swap it for a
// link. A subfolder is opened without following a link, and one that is a
// link or a junction is no folder to walk.

namespace {

// How much of a folder's listing one call brings.
constexpr DWORD kListingSize = 64 * 1024;

std::string Below(const std::string& folder, const std::string& entry) {
  const char last = folder.back();
  return last == '\\' || last == '/' ? folder + entry : folder + '\\' + entry;
}

// Open the folder `path`, following a link only with `follow`.
HANDLE OpenFolder(const std::wstring& path, bool follow) {
  return CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
}

// Walk the open folder `folder`, at `system_path`, named `path`, and close
// it when done.
void Walk(HANDLE folder, const std::wstring& system_path,
          const std::string& path, const WalkVisitor& visit,
          const WalkFailure& failed) {
  std::vector<std::wstring> subfolders;
  std::vector<char> listing(kListingSize);
  FILE_INFO_BY_HANDLE_CLASS kind_of_call = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder, kind_of_call, listing.data(),
                                      kListingSize)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) {
        failed(path, LastWindowsError());
      }
      break;
    }
    kind_of_call = FileIdBothDirectoryInfo;
    for (size_t at = 0;;) {
      const auto* entry =
          reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing.data() + at);
      const std::wstring wide_name(entry->FileName,
                                   entry->FileNameLength / sizeof(wchar_t));
      if (wide_name != L"." && wide_name != L"..") {
        const DWORD attributes = entry->FileAttributes;
        const EntryKind kind =
            attributes & FILE_ATTRIBUTE_REPARSE_POINT ? EntryKind::kOther
            : attributes & FILE_ATTRIBUTE_DIRECTORY   ? EntryKind::kFolder
                                                      : EntryKind::kRegularFile;
        const std::string name = Narrow(wide_name);
        if (visit(Below(path, name), name, kind) &&
            kind == EntryKind::kFolder) {
          subfolders.push_back(wide_name);
        }
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  for (const std::wstring& name : subfolders) {
    const std::wstring subfolder_path = system_path + L"\\" + name;
    const std::string shown = Below(path, Narrow(name));
    HANDLE subfolder = OpenFolder(subfolder_path, /*follow=*/false);
    if (subfolder == INVALID_HANDLE_VALUE) {
      failed(shown, LastWindowsError());
      continue;
    }
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(subfolder, FileBasicInfo, &info,
                                      sizeof info)) {
      failed(shown, LastWindowsError());
      CloseHandle(subfolder);
      continue;
    }
    // Swapped for a link since it was listed: passed over, as a link is.
    if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      CloseHandle(subfolder);
      continue;
    }
    Walk(subfolder, subfolder_path, shown, visit, failed);
  }
  CloseHandle(folder);
}

}  // namespace

void WalkFolder(const std::string& path, const WalkVisitor& visit,
                const WalkFailure& failed) {
  const std::wstring system_path = SystemPath(path);
  HANDLE folder = OpenFolder(system_path, /*follow=*/true);
  if (folder == INVALID_HANDLE_VALUE) {
    failed(path, LastWindowsError());
    return;
  }
  Walk(folder, system_path, path, visit, failed);
}

}  // namespace vorlex
