// Vorlex.exe: converts a text file in place between its plain and encoded
// forms, keeping the old content as a ".bak" backup.

#include <cstdio>
#include <cstring>
#include <system_error>

#include "convert/text_mode.h"
#include "platform/cleanup_signals.h"
#include "platform/file.h"
#include "platform/program_entry.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/convert/convert.h"

namespace {

constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;

constexpr char kEncodeOnlyOption[] = "-E";

void usage() {
  std::printf("Syntax: Vorlex.exe {filename} [-E]\n\n");
  std::printf("Command summary :\n");
  std::printf("-E\t Encode only, do nothing if file already encoded\n");
  std::printf("\n");
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  bool encode_only = argc == 3 && std::strcmp(argv[2], kEncodeOnlyOption) == 0;
  if (argc != 2 && !encode_only) {
    usage();
    return kExitFailed;
  }
  const char* name = argv[1];

  vorlex::KeystreamSeed seed;
  if (!vorlex::SeedFromEnvironment(&seed)) {
    std::printf("...invalid keystream seed in %s\n", vorlex::kSeedVariable);
    return kExitFailed;
  }

  vorlex::InstallSignalCleanup();
  vorlex::ConvertOptions options;
  options.direction =
      encode_only ? vorlex::Direction::kEncode : vorlex::Direction::kToggle;
  options.seed = seed;
  // The header line decides the form, as it always has: a file without one
  // is plain, however it looks.
  options.acceptOtherSeed = true;
  vorlex::ConvertReport report;
  // Its files are text files of the system's own kind: on Windows, each
  // line ends with CR LF.
  std::error_code error = vorlex::ConvertFileInTextMode(
      name, options, vorlex::kTextModeStoresCrLf, &report);
  if (!error) return kExitConverted;
  // Encode-only on an encoded file is no failure to speak of.
  if (error == vorlex::Error::kAlreadyInForm) return kExitFailed;

  // Every failure has put the file back before anything is printed.
  using vorlex::ConvertStep;
  switch (report.failedStep) {
    case ConvertStep::kOpenForRead:
      std::printf("...couldn't open %s for read access\n", name);
      break;
    case ConvertStep::kOpenForWrite:
      std::printf("...couldn't open %s for write access\n", name);
      break;
    case ConvertStep::kRead:
      std::printf("...couldn't read %s\n", name);
      break;
    case ConvertStep::kWrite:
      std::printf("...couldn't write %s\n", name);
      break;
  }
  return kExitFailed;
}
