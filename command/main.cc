// vorlex: the everyday command. Encodes and decodes files in place, many at
// a time, shows and edits the plain text of an encoded file without a
// plain copy on disk, and says which files are encoded.

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "cipher/keystream.h"
#include "command/edit.h"
#include "command/inputs.h"
#include "convert/convert.h"
#include "text/error.h"
#include "text/text_file.h"
#include "tool/cleanup_signals.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // a FILE failed or was skipped
constexpr int kExitUsage = 2;   // wrong command line or seed; nothing touched

constexpr char kProgram[] = "vorlex";
constexpr char kVersion[] = "1.0.0";

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* options;  // the short options it takes
};

const Command kCommands[] = {
    {"encode", "encode [-r] [-k] [-f] [--] FILE...",
     "encode in place; files already encoded are left alone", "rkf"},
    {"decode", "decode [-r] [-k] [-f] [--] FILE...",
     "decode in place; files already plain are left alone", "rkf"},
    {"cat", "cat [--] FILE...", "print the plain text; files untouched", ""},
    {"edit", "edit FILE",
     "edit the plain text in an editor; saved back in place", ""},
    {"status", "status [-r] [--] FILE...", "say which files are encoded", "r"},
};

const char kOptionHelp[] =
    "  -r, --recursive    a folder stands for every regular file below it\n"
    "  -k, --keep-backup  keep the previous content as FILE.bak\n"
    "  -f, --force        convert files that look binary too\n"
    "  -h, --help         show this help\n";

const char kNotes[] =
    "A FILE of - reads standard input (encode and decode write the result to\n"
    "standard output). The keystream seed comes from "
    "VORLEX_SEED=STATE,COUNTER\n"
    "when set. Only ASCII characters are hidden, and the encoded form is\n"
    "obfuscation, not encryption: anyone with this program reads it.\n";

void usage(FILE* stream) {
  std::fprintf(stream, "Usage: %s COMMAND [OPTION]... FILE...\n\n", kProgram);
  std::fprintf(stream, "Commands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(stream, "  %-36s %s\n", command.synopsis, command.summary);
  }
  std::fprintf(stream, "  %-36s %s\n", "help COMMAND", "show a command's help");
  std::fprintf(stream, "\nOptions:\n%s      --version      show the version\n",
               kOptionHelp);
  std::fprintf(stream, "\n%s", kNotes);
  std::fprintf(stream,
               "\nExit status: 0 all done, 1 a FILE failed or was skipped, 2 "
               "wrong command line.\n");
}

void CommandUsage(const Command& command) {
  std::printf("Usage: %s %s\n%s.\n", kProgram, command.synopsis,
              command.summary);
  if (*command.options != '\0') {
    std::printf("\nOptions:\n");
    for (const char* line = kOptionHelp; *line != '\0';
         line = std::strchr(line, '\n') + 1) {
      if (std::strchr(command.options, line[3]) != nullptr) {
        std::printf("%.*s",
                    static_cast<int>(std::strchr(line, '\n') - line + 1), line);
      }
    }
  }
  std::printf("\n%s", kNotes);
}

const Command* FindCommand(const char* name) {
  for (const Command& command : kCommands) {
    if (std::strcmp(command.name, name) == 0) return &command;
  }
  return nullptr;
}

// A wrong command line: say what is wrong and where help is.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
               kProgram, what.c_str(), kProgram);
  return kExitUsage;
}

struct Options {
  bool recursive = false;
  bool keepBackup = false;
  bool force = false;
  std::vector<std::string> files;
};

// The outcome of a run over many files.
class Run {
 public:
  void Failed(const std::string& name, const std::string& reason) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, name.c_str(),
                 reason.c_str());
    status_ = kExitFailed;
  }
  void Failed(const std::string& name, std::error_code error) {
    Failed(name, error.message());
  }
  void Note(const std::string& name, const std::string& note) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, name.c_str(), note.c_str());
  }
  // Standard output must have taken everything for the run to count.
  int Status() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      Failed("standard output",
             std::error_code(errno, std::generic_category()));
    }
    return status_;
  }

 private:
  int status_ = kExitDone;
};

void ReportConversion(Run* run, bool encoding, const std::string& name,
                      std::error_code error,
                      const vorlex::ConvertReport& report) {
  if (error == vorlex::Error::kAlreadyInForm) return;  // done already
  if (error == vorlex::Error::kLooksBinary) {
    run->Failed(name, "looks like a binary file; skipped (-f converts it)");
    return;
  }
  if (error) {
    run->Failed(name, error);
    return;
  }
  if (encoding && report.readableBytes > 0) {
    run->Note(name, "note: " + std::to_string(report.readableBytes) +
                        " bytes outside ASCII stay readable");
  }
}

// A reader of standard output that went away ends a filter as SIGPIPE
// would have (the second thread that writes holds its signals, so it sees
// EPIPE instead): quietly, and as the shell expects.
void EndIfOutputClosed(std::error_code error) {
  if (error == std::errc::broken_pipe) {
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
}

// Encode or decode standard input to standard output.
void ConvertStandardStreams(Run* run, const vorlex::ConvertOptions& convert) {
  FILE* input;
  if (std::error_code error =
          vorlex::OpenSeekable(vorlex::kStandardStream, &input)) {
    run->Failed(vorlex::kStandardStream, error);
    return;
  }
  vorlex::ConvertReport report;
  std::error_code error =
      vorlex::ConvertStream(input, stdout, convert, &report);
  if (error == vorlex::Error::kAlreadyInForm) {
    // Already in the form asked for: it goes out as it came in.
    std::rewind(input);
    char block[64 * 1024];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, input)) > 0 &&
           std::fwrite(block, 1, got, stdout) == got) {
    }
    error = {};
  }
  std::fclose(input);
  EndIfOutputClosed(error);
  ReportConversion(run, convert.direction == vorlex::Direction::kEncode,
                   vorlex::kStandardStream, error, report);
}

int Convert(const Options& options, vorlex::Direction direction,
            const vorlex::KeystreamSeed& seed) {
  Run run;
  vorlex::ConvertOptions convert;
  convert.direction = direction;
  convert.keepBackup = options.keepBackup;
  convert.skipBinary = !options.force;
  convert.countReadableBytes = true;
  convert.seed = seed;
  const bool encoding = direction == vorlex::Direction::kEncode;
  vorlex::ConversionBatch batch(
      convert, [&](const std::string& name, std::error_code error,
                   const vorlex::ConvertReport& report) {
        ReportConversion(&run, encoding, name, error, report);
      });
  for (const std::string& argument : options.files) {
    vorlex::ForEachFile(
        argument, options.recursive,
        [&](const std::string& name, size_t walked_from) {
          if (name == vorlex::kStandardStream) {
            ConvertStandardStreams(&run, convert);
          } else {
            batch.Add(name, walked_from);
          }
        },
        [&](const std::string& name, std::error_code error) {
          run.Failed(name, error);
        });
  }
  batch.Finish();
  return run.Status();
}

int Cat(const Options& options, const vorlex::KeystreamSeed& seed) {
  Run run;
  for (const std::string& name : options.files) {
    FILE* input;
    if (std::error_code error = vorlex::OpenSeekable(name, &input)) {
      run.Failed(name, error);
      continue;
    }
    std::error_code error = vorlex::CopyText(input, stdout, seed);
    std::fclose(input);
    EndIfOutputClosed(error);
    if (error) run.Failed(name, error);
  }
  return run.Status();
}

int Status(const Options& options, const vorlex::KeystreamSeed& seed) {
  Run run;
  for (const std::string& argument : options.files) {
    vorlex::ForEachFile(
        argument, options.recursive,
        [&](const std::string& name, size_t) {
          vorlex::Form form;
          std::error_code error;
          FILE* input = nullptr;
          if (name != vorlex::kStandardStream) {
            error = vorlex::DetectForm(name, &form, seed);
          } else if (!(error = vorlex::OpenSeekable(name, &input))) {
            error = vorlex::DetectForm(input, &form, seed);
            std::fclose(input);
          }
          if (error) {
            run.Failed(name, error);
            return;
          }
          const char* said = form == vorlex::Form::kEncoded ? "encoded"
                             : form == vorlex::Form::kPlain
                                 ? "plain"
                                 : "plain, no header";
          std::printf("%s: %s\n", name.c_str(), said);
        },
        [&](const std::string& name, std::error_code error) {
          run.Failed(name, error);
        });
  }
  return run.Status();
}

int Edit(const Options& options, const vorlex::KeystreamSeed& seed) {
  Run run;
  const std::string& name = options.files.front();
  vorlex::EditOutcome outcome;
  std::error_code error = vorlex::EditFile(
      name, seed,
      [&](const std::string& copy) {
        run.Note(name, "an edit that could not be saved is kept in " + copy);
      },
      &outcome);
  if (!outcome.keptCopy.empty()) {
    const std::string reason = outcome.signal != 0
                                   ? std::string(strsignal(outcome.signal))
                                   : error.message();
    run.Failed(name, "couldn't save (" + reason + "); your edit is kept in " +
                         outcome.keptCopy);
  } else if (error == std::errc::operation_canceled) {
    run.Failed(name, "the editor failed; nothing written");
  } else if (error) {
    run.Failed(name, error);
  } else if (outcome.returnedAtOnce) {
    run.Note(name,
             "the editor returned at once without a change; if it runs in the "
             "background, use its wait option (for example code --wait)");
  }
  if (outcome.signal != 0) {
    // Ended by the signal, as the shell expects, now that the user knows
    // where the edit is.
    signal(outcome.signal, SIG_DFL);
    raise(outcome.signal);
  }
  return run.Status();
}

// Read the options of `command` from `argc` and `argv` (argv[0] is the
// command's name) into `*options`. Return -1 when all is well, else the
// exit status to end with (help shown, or a wrong command line).
int ParseOptions(const Command& command, int argc, char** argv,
                 Options* options) {
  static const struct option kLongOptions[] = {
      {"recursive", no_argument, nullptr, 'r'},
      {"keep-backup", no_argument, nullptr, 'k'},
      {"force", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  int option;
  while ((option = getopt_long(argc, argv, "rkfh", kLongOptions, nullptr)) !=
         -1) {
    if (option == 'h') {
      CommandUsage(command);
      return Run().Status();
    }
    if (option == '?' || std::strchr(command.options, option) == nullptr) {
      // A long option shows as it was given; a short one by its letter,
      // which may stand among others ("-rx").
      const char* given = argv[optind - 1];
      const int letter = option == '?' ? optopt : option;
      std::string shown = std::strncmp(given, "--", 2) == 0 || letter == 0
                              ? std::string(given)
                              : std::string("-") + char(letter);
      return UsageError(std::string(command.name) + ": unknown option '" +
                        shown + "'");
    }
    options->recursive |= option == 'r';
    options->keepBackup |= option == 'k';
    options->force |= option == 'f';
  }
  options->files.assign(argv + optind, argv + argc);
  if (options->files.empty()) {
    return UsageError(std::string(command.name) + ": no FILE given");
  }
  if (std::strcmp(command.name, "edit") == 0) {
    if (options->files.size() != 1) {
      return UsageError("edit: exactly one FILE, please");
    }
    if (options->files.front() == vorlex::kStandardStream) {
      return UsageError("edit: standard input cannot be edited in place");
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    usage(stdout);
    return Run().Status();
  }
  if (first == "--version") {
    std::printf("%s %s\n", kProgram, kVersion);
    return Run().Status();
  }
  if (first == "help") {
    if (argc == 2) {
      usage(stdout);
      return Run().Status();
    }
    if (argc > 3) return UsageError("help: one COMMAND, please");
    const Command* command = FindCommand(argv[2]);
    if (command == nullptr) {
      return UsageError(std::string("help: no command '") + argv[2] + "'");
    }
    CommandUsage(*command);
    return Run().Status();
  }
  const Command* command = FindCommand(argv[1]);
  if (command == nullptr) {
    return UsageError("unknown command '" + first + "'");
  }
  Options options;
  int ended = ParseOptions(*command, argc - 1, argv + 1, &options);
  if (ended >= 0) return ended;

  vorlex::KeystreamSeed seed;
  if (!vorlex::SeedFromEnvironment(&seed)) {
    std::fprintf(stderr, "%s: invalid keystream seed in %s\n", kProgram,
                 vorlex::kSeedVariable);
    return kExitUsage;
  }

  vorlex::InstallSignalCleanup();
  const std::string name = command->name;
  if (name == "encode")
    return Convert(options, vorlex::Direction::kEncode, seed);
  if (name == "decode")
    return Convert(options, vorlex::Direction::kDecode, seed);
  if (name == "cat") return Cat(options, seed);
  if (name == "status") return Status(options, seed);
  return Edit(options, seed);
}
