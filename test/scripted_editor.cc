// An editor for the tests of `vorlex edit`, one program on every system, so
// that no shell script is needed where there is no shell. It edits the
// file named by its last argument as its environment says:
//
//   VORLEX_TEST_EDITOR_SEEN    copy the file as it was given here first
//   VORLEX_TEST_EDITOR_READY   then make this file, to say it runs,
//   VORLEX_TEST_EDITOR_GO      and wait until this file exists (a minute
//                              at most, after which it fails), with its
//                              standard output and error let go, so
//                              that a test waiting for the output of the
//                              program that started it does not wait for
//                              the editor too
//   VORLEX_TEST_EDITOR_APPEND  then append this text to the file.
//
// It exits with status 0, or 1 when something failed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
// The arguments as UTF-16, every name whole whatever the code page.
#include <shellapi.h>
#endif

namespace fs = std::filesystem;

namespace {

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The file to edit: the last argument.
fs::path FileToEdit([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if defined(_WIN32)
  int count;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const fs::path file = arguments[count - 1];
  LocalFree(arguments);
  return file;
#else
  return fs::path(argv[argc - 1]);
#endif
}

bool WaitFor(const fs::path& go) {
  for (int poll = 0; poll < 600; ++poll) {
    if (fs::exists(go)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const fs::path file = FileToEdit(argc, argv);
  std::error_code error;
  if (const char* seen = Setting("VORLEX_TEST_EDITOR_SEEN")) {
    // Removed first: MinGW's copy_file() does not overwrite.
    fs::remove(fs::u8path(seen), error);
    fs::copy_file(file, fs::u8path(seen), error);
    if (error) return 1;
  }
  if (const char* ready = Setting("VORLEX_TEST_EDITOR_READY")) {
    const char* go = Setting("VORLEX_TEST_EDITOR_GO");
    std::fclose(stdout);
    std::fclose(stderr);
    if (go == nullptr || !std::ofstream(fs::u8path(ready)) ||
        !WaitFor(fs::u8path(go))) {
      return 1;
    }
  }
  if (const char* text = Setting("VORLEX_TEST_EDITOR_APPEND")) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
    if (!out.flush()) return 1;
  }
  return 0;
}
