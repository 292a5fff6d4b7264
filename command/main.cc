// vorlex: the everyday command. Encodes and decodes files in place, many at
// a time, shows and edits the plain text of an encoded file without a
// plain copy on disk, and says which files are encoded.

#include <getopt.h>
#include <stdio.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "command/edit.h"
#include "command/inputs.h"
#include "command/progress.h"
#include "platform/cleanup_signals.h"
#include "platform/file.h"
#include "platform/program_entry.h"
#include "text/coded_input.h"
#include "vorlex/base/error.h"
#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/convert/convert.h"
#include "vorlex/text/text_file.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // a FILE failed or was skipped
constexpr int kExitUsage = 2;   // wrong command line or seed; nothing touched

// The name messages begin with, and the name of the program's file, which
// on Windows is vorlex-cli.exe: there vorlex.exe would be Vorlex.exe.
constexpr char kProgram[] = "vorlex";
constexpr char kProgramFile[] = VORLEX_COMMAND_NAME;
// The project's version, as the build names it.
constexpr char kVersion[] = VORLEX_VERSION;
// Where a change of seed finds the old seed when --old-seed is not given,
// so that it need not show in the list of processes.
constexpr char kOldSeedVariable[] = "VORLEX_OLD_SEED";

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* options;  // the short options it takes
};

// The long options' letters for those that have no short one.
constexpr int kOldSeedOption = 'o';
// More files at once than this would only hold more memory and
// descriptors: no machine has that many cores to write them with.
constexpr unsigned kMaxJobs = 1024;

const Command kCommands[] = {
    {"encode", "encode [-r] [-k] [-f] [-j N] [-q|-v] [--] FILE...",
     "encode in place; files already encoded are left alone", "rkfjqv"},
    {"decode", "decode [-r] [-k] [-f] [-j N] [-q|-v] [--] FILE...",
     "decode in place; files already plain are left alone", "rkfjqv"},
    {"rekey", "rekey --old-seed=S,C [-r] [-k] [-j N] [-q|-v] [--] FILE...",
     "encode files again under the current seed", "orkjqv"},
    {"cat", "cat [-f] [--] FILE...", "print the plain text; files untouched",
     "f"},
    {"edit", "edit FILE",
     "edit the plain text in an editor; saved back in place", ""},
    {"status", "status [-r] [--] FILE...", "say which files are encoded", "r"},
};

// One line of help for each option, by the letter that stands for it.
struct OptionHelp {
  int letter;
  const char* text;
};

const OptionHelp kOptionHelp[] = {
    {kOldSeedOption,
     "      --old-seed=STATE,COUNTER  the seed the files are encoded under\n"
     "                         (else VORLEX_OLD_SEED)\n"},
    {'r',
     "  -r, --recursive    a folder stands for every regular file below it "
     "(.git etc. left out)\n"},
    {'k', "  -k, --keep-backup  keep the previous content as FILE.bak\n"},
    {'f',
     "  -f, --force        go on with a file that looks binary, looks "
     "encoded\n"
     "                     under another seed, or has other hard links\n"},
    {'j',
     "  -j, --jobs=N       write up to N files at once (default: one for "
     "each core)\n"},
    {'q',
     "  -q, --quiet        no notes and no waiting message; failures are "
     "still said\n"},
    {'v', "  -v, --verbose      say each file converted, on standard error\n"},
    {'h', "  -h, --help         show this help\n"},
};

const char kNotes[] =
    "A FILE of - reads standard input (encode, decode and rekey write the\n"
    "result to standard output). The keystream seed comes from\n"
    "VORLEX_SEED=STATE,COUNTER when set. decode writes exactly the text that\n"
    "encode took, without a header line. Only ASCII characters are hidden,\n"
    "and the encoded form is obfuscation, not encryption: anyone with this\n"
    "program and the seed reads it.\n";

void usage(FILE* stream) {
  std::fprintf(stream, "Usage: %s COMMAND [OPTION]... FILE...\n\n",
               kProgramFile);
  std::fprintf(stream, "Commands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(stream, "  %-36s %s\n", command.synopsis, command.summary);
  }
  std::fprintf(stream, "  %-36s %s\n", "help COMMAND", "show a command's help");
  std::fprintf(stream, "\nOptions:\n");
  for (const OptionHelp& option : kOptionHelp) {
    std::fprintf(stream, "%s", option.text);
  }
  std::fprintf(stream, "      --version      show the version\n");
  std::fprintf(stream, "\n%s", kNotes);
  std::fprintf(stream,
               "\nExit status: 0 all done, 1 a FILE failed or was skipped, 2 "
               "wrong command line.\n");
}

void CommandUsage(const Command& command) {
  std::printf("Usage: %s %s\n%s.\n", kProgramFile, command.synopsis,
              command.summary);
  if (*command.options != '\0') {
    std::printf("\nOptions:\n");
    for (const OptionHelp& option : kOptionHelp) {
      if (std::strchr(command.options, option.letter) != nullptr) {
        std::printf("%s", option.text);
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
               kProgram, what.c_str(), kProgramFile);
  return kExitUsage;
}

// `name` as messages and status lines show it: as it is, unless it holds a
// control character (a line feed, an escape that a terminal would act on),
// when the whole name is quoted for a shell, $'...', with such characters
// written as escapes, so that every line stays one line of plain text.
std::string Shown(const std::string& name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (plain) return name;
  std::string shown = "$'";
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\'' || c == '\\') {
      shown += std::string("\\") + c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      shown += octal;
    } else {
      shown += c;
    }
  }
  return shown + "'";
}

// A word of the command line as a message shows it: a long option without
// its value, which may be a seed, and quoted as names are.
std::string ShownWord(const std::string& word) {
  return Shown(word.rfind("--", 0) == 0 ? word.substr(0, word.find('='))
                                        : word);
}

struct Options {
  bool recursive = false;
  bool keepBackup = false;
  bool force = false;
  bool quiet = false;
  bool verbose = false;
  unsigned jobs = 0;              // files written at once; 0: every core
  const char* oldSeed = nullptr;  // as given with --old-seed
  std::vector<std::string> files;
};

// The outcome of a run over many files, and what it says of them.
class Run {
 public:
  explicit Run(const Options& options = Options()) : options_(options) {}

  // Say things around `progress`, which must outlive this object.
  void ShowProgress(vorlex::ProgressLine* progress) { progress_ = progress; }

  void Failed(const std::string& name, const std::string& reason) {
    const auto aside = Aside();
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, Shown(name).c_str(),
                 reason.c_str());
    status_ = kExitFailed;
  }
  void Failed(const std::string& name, std::error_code error) {
    Failed(name, Reason(error));
  }
  // Something worth knowing that is no failure; -q drops it.
  void Note(const std::string& name, const std::string& note) {
    if (options_.quiet) return;
    const auto aside = Aside();
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, Shown(name).c_str(),
                 note.c_str());
  }
  // What was done to a file; only -v says it.
  void Done(const std::string& name, const char* what) {
    if (options_.verbose) {
      const auto aside = Aside();
      std::fprintf(stderr, "%s: %s\n", Shown(name).c_str(), what);
    }
  }
  // Standard output must have taken everything for the run to count.
  int Status() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      // An earlier write may have failed, its errno long gone.
      Failed("standard output", std::error_code(errno != 0 ? errno : EIO,
                                                std::generic_category()));
    }
    return status_;
  }

  // The words for a failure, the library's own codes in the command's terms.
  static std::string Reason(std::error_code error) {
    if (error == vorlex::Error::kOtherSeed) {
      return std::string("looks encoded under another seed (check ") +
             vorlex::kSeedVariable + ")";
    }
    if (error == vorlex::Error::kLooksBinary) {
      return "looks like a binary file; skipped (-f converts it)";
    }
    if (error == vorlex::Error::kNotRegularFile) return "not a regular file";
    if (error == vorlex::Error::kNotEncoded) {
      return "not encoded under the old seed; left alone";
    }
    return error.message();
  }

 private:
  std::unique_lock<std::mutex> Aside() {
    return progress_ != nullptr ? progress_->Aside()
                                : std::unique_lock<std::mutex>();
  }

  const Options options_;
  int status_ = kExitDone;
  vorlex::ProgressLine* progress_ = nullptr;
};

// What a conversion did, in the words -v uses.
const char* DoneWord(vorlex::Direction direction) {
  switch (direction) {
    case vorlex::Direction::kEncode:
      return "encoded";
    case vorlex::Direction::kDecode:
      return "decoded";
    case vorlex::Direction::kRekey:
      return "rekeyed";
    case vorlex::Direction::kToggle:
      break;
  }
  return "converted";
}

void ReportConversion(Run* run, vorlex::Direction direction,
                      const std::string& name, std::error_code error,
                      const vorlex::ConvertReport& report) {
  if (error == vorlex::Error::kAlreadyInForm) return;  // done already
  if (error == vorlex::Error::kHasOtherLinks) {
    const uint64_t links = report.otherLinks;
    run->Failed(name, "has " + std::to_string(links) + " other link" +
                          (links == 1 ? "" : "s") +
                          ", which would keep the old content (-f converts "
                          "it anyway)");
    return;
  }
  if (error) {
    run->Failed(name, error);
    return;
  }
  run->Done(name, DoneWord(direction));
  if (direction == vorlex::Direction::kEncode && report.readableBytes > 0) {
    run->Note(name, "note: " + std::to_string(report.readableBytes) +
                        " bytes outside ASCII stay readable");
  }
}

// A reader of standard output that went away ends a filter as SIGPIPE
// would have (the second thread that writes holds its signals, so it sees
// EPIPE instead): quietly, and as the shell expects.
void EndIfOutputClosed(std::error_code error) {
  if (error == std::errc::broken_pipe) {
    vorlex::EndBySignal(vorlex::BrokenPipeSignal());
  }
}

// Write the converted form of `name` (standard input for "-") to standard
// output as it is read; a file already in the form asked for goes out as it
// came in.
void ConvertToOutput(Run* run, const vorlex::ConvertOptions& convert,
                     const std::string& name) {
  FILE* input;
  if (std::error_code error =
          vorlex::OpenInput(name, /*regularOnly=*/false, &input)) {
    run->Failed(name, error);
    return;
  }
  if (vorlex::SameFile(fileno(input), fileno(stdout))) {
    // Reading what it writes, a filter would grow the file forever.
    std::fclose(input);
    run->Failed(name, "input file is output file");
    return;
  }
  vorlex::ConvertReport report;
  std::error_code error =
      vorlex::ConvertStream(input, stdout, convert, &report);
  std::fclose(input);
  EndIfOutputClosed(error);
  ReportConversion(run, convert.direction, name, error, report);
}

// The conversion vorlex makes: the text given back byte for byte, nothing
// converted that the user might not mean without -f.
vorlex::ConvertOptions ConversionFor(const Options& options,
                                     vorlex::Direction direction,
                                     const vorlex::KeystreamSeed& seed) {
  vorlex::ConvertOptions convert;
  convert.direction = direction;
  convert.seed = seed;
  convert.exactText = true;
  convert.keepBackup = options.keepBackup;
  // A file to rekey is encoded already, binary or not: it was meant.
  convert.skipBinary = !options.force && direction != vorlex::Direction::kRekey;
  convert.acceptOtherSeed = options.force;
  // Other names of a rekeyed file keep its old encoding, not plain text.
  convert.refuseOtherLinks =
      !options.force && direction != vorlex::Direction::kRekey;
  convert.countReadableBytes = true;
  return convert;
}

int Convert(const Options& options, vorlex::Direction direction,
            const vorlex::KeystreamSeed& seed) {
  Run run(options);
  vorlex::ConvertOptions convert = ConversionFor(options, direction, seed);
  if (direction == vorlex::Direction::kRekey) {
    const char* old_seed = options.oldSeed != nullptr
                               ? options.oldSeed
                               : std::getenv(kOldSeedVariable);
    if (old_seed == nullptr || *old_seed == '\0') {
      return UsageError(
          std::string("rekey: no old seed given (--old-seed or ") +
          kOldSeedVariable + ")");
    }
    // The value is a secret: it is never shown.
    if (!vorlex::ParseKeystreamSeed(old_seed, &convert.oldSeed)) {
      return UsageError(options.oldSeed != nullptr
                            ? std::string("rekey: invalid --old-seed")
                            : std::string("rekey: invalid keystream seed in ") +
                                  kOldSeedVariable);
    }
  }
  if (!options.quiet) {
    convert.waiting = [&run](const std::string& name) {
      run.Note(name, "waiting for another run on this file");
    };
  }
  // A long run says how far it has come, on a terminal.
  vorlex::ProgressLine progress(!options.quiet &&
                                vorlex::IsTerminal(stderr));
  run.ShowProgress(&progress);
  vorlex::ConversionBatch batch(
      convert,
      [&](const std::string& name, std::error_code error,
          const vorlex::ConvertReport& report) {
        progress.Finished();
        ReportConversion(&run, direction, name, error, report);
      },
      options.jobs != 0 ? options.jobs : vorlex::DefaultWorkers());
  for (const std::string& argument : options.files) {
    vorlex::ForEachFile(
        argument, options.recursive,
        [&](const std::string& name, size_t walked_from) {
          if (name == vorlex::kStandardStream) {
            // Said in its place: after the files before it.
            batch.Finish();
            ConvertToOutput(&run, convert, name);
          } else {
            progress.Added(name);
            batch.Add(name, walked_from);
          }
        },
        [&](const std::string& name, std::error_code error) {
          batch.Finish();
          run.Failed(name, error);
        });
  }
  batch.Finish();
  return run.Status();
}

// Print the plain text of each file: what decoding it would write.
int Cat(const Options& options, const vorlex::KeystreamSeed& seed) {
  Run run(options);
  vorlex::ConvertOptions convert =
      ConversionFor(options, vorlex::Direction::kDecode, seed);
  // Showing a binary file is no harm, and nothing is rewritten.
  convert.skipBinary = false;
  convert.refuseOtherLinks = false;
  for (const std::string& argument : options.files) {
    vorlex::ForEachName(
        argument,
        [&](const std::string& name) { ConvertToOutput(&run, convert, name); },
        [&](const std::string& name, std::error_code error) {
          run.Failed(name, error);
        });
  }
  return run.Status();
}

// Recognise the form of `name` as vorlex reads it, from its start, or for
// standard input from where it stands. On success, store it and return an
// empty code; on error, the reason.
std::error_code FindForm(const std::string& name,
                         const vorlex::KeystreamSeed& seed, vorlex::Form* form,
                         size_t walkedFrom = std::string::npos) {
  FILE* input;
  if (std::error_code error =
          vorlex::OpenInput(name, /*regularOnly=*/true, &input, walkedFrom)) {
    return error;
  }
  vorlex::TextStart start;
  std::string head;
  vorlex::UniqueFd head_copy;
  std::error_code error;
  if (name != vorlex::kStandardStream) {
    error = vorlex::FindTextStart(fileno(input), seed, /*exactHeader=*/true,
                                  &start);
  } else if (vorlex::SequentialReader reader(fileno(input),
                                            /*crLfAsLf=*/false);
             !(error = vorlex::ReadHead(&reader, &head, &head_copy))) {
    error = vorlex::FindTextStart(head_copy.get(), seed, /*exactHeader=*/true,
                                  &start);
  }
  std::fclose(input);
  *form = start.form;
  return error;
}

// The backup of `name` that holds plain text, if there is one: beside the
// file a link named on the command line leads to, where a conversion
// keeps it. Empty if there is none.
std::string PlainBackupOf(const std::string& name,
                          const vorlex::KeystreamSeed& seed,
                          size_t walkedFrom) {
  namespace fs = std::filesystem;
  // Names are UTF-8 on every system; fs::path takes a std::string in
  // Windows' ANSI code page.
  std::error_code error;
  std::string file = name;
  if (walkedFrom == std::string::npos &&
      fs::is_symlink(fs::u8path(name), error)) {
    file = fs::canonical(fs::u8path(name), error).u8string();
    if (error) return "";
  }
  const std::string backup = file + vorlex::kBackupSuffix;
  vorlex::Form form;
  const bool plain = !FindForm(backup, seed, &form, walkedFrom) &&
                     (form == vorlex::Form::kPlain ||
                      form == vorlex::Form::kPlainWithoutHeader) &&
                     fs::file_size(fs::u8path(backup), error) > 0 && !error;
  return plain ? backup : "";
}

int Status(const Options& options, const vorlex::KeystreamSeed& seed) {
  Run run(options);
  for (const std::string& argument : options.files) {
    vorlex::ForEachFile(
        argument, options.recursive,
        [&](const std::string& name, size_t walked_from) {
          vorlex::Form form;
          if (std::error_code error =
                  FindForm(name, seed, &form, walked_from)) {
            run.Failed(name, error);
            return;
          }
          const std::string plain_backup =
              form == vorlex::Form::kEncoded && name != vorlex::kStandardStream
                  ? PlainBackupOf(name, seed, walked_from)
                  : "";
          std::printf("%s: %s", Shown(name).c_str(), vorlex::FormName(form));
          if (!plain_backup.empty()) {
            std::printf(" (%s is plain)", Shown(plain_backup).c_str());
          }
          std::printf("\n");
        },
        [&](const std::string& name, std::error_code error) {
          run.Failed(name, error);
        });
  }
  return run.Status();
}

int Edit(const Options& options, const vorlex::KeystreamSeed& seed) {
  Run run;
  std::vector<std::string> names;
  vorlex::ForEachName(
      options.files.front(),
      [&](const std::string& found) { names.push_back(found); },
      [&](const std::string& pattern, std::error_code error) {
        run.Failed(pattern, error);
      });
  if (names.empty()) return run.Status();
  if (names.size() != 1) return UsageError("edit: exactly one FILE, please");
  const std::string& name = names.front();
  vorlex::EditOutcome outcome;
  vorlex::EditHooks hooks;
  hooks.keptFound = [&](const std::string& copy) {
    run.Note(name, "an edit that could not be saved is kept in " + Shown(copy));
  };
  hooks.waiting = [&] {
    run.Note(name, "waiting for another run on this file");
  };
  std::error_code error = vorlex::EditFile(name, seed, hooks, &outcome);
  if (!outcome.keptCopy.empty()) {
    const std::string reason = outcome.signal != 0
                                   ? vorlex::SignalName(outcome.signal)
                                   : Run::Reason(error);
    run.Failed(name, "couldn't save (" + reason + "); your edit is kept in " +
                         Shown(outcome.keptCopy));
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
    vorlex::EndBySignal(outcome.signal);
  }
  return run.Status();
}

int RunCommand(const Command& command, const Options& options,
               const vorlex::KeystreamSeed& seed) {
  const std::string name = command.name;
  if (name == "encode") {
    return Convert(options, vorlex::Direction::kEncode, seed);
  }
  if (name == "decode") {
    return Convert(options, vorlex::Direction::kDecode, seed);
  }
  if (name == "rekey") return Convert(options, vorlex::Direction::kRekey, seed);
  if (name == "cat") return Cat(options, seed);
  if (name == "status") return Status(options, seed);
  return Edit(options, seed);
}

// Parse the number of files written at once: 1 to kMaxJobs.
bool ParseJobs(const char* text, unsigned* jobs) {
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  const auto [after, error] = std::from_chars(text, end, value);
  if (error != std::errc() || after != end || value < 1 || value > kMaxJobs) {
    return false;
  }
  *jobs = value;
  return true;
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
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"jobs", required_argument, nullptr, 'j'},
      {"old-seed", required_argument, nullptr, kOldSeedOption},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  int option;
  while ((option = getopt_long(argc, argv, "rkfqvj:h", kLongOptions,
                               nullptr)) != -1) {
    if (option == 'h') {
      CommandUsage(command);
      return Run().Status();
    }
    if (option == '?' && optopt == kOldSeedOption) {
      return UsageError(std::string(command.name) +
                        ": --old-seed needs STATE,COUNTER");
    }
    if (option == '?' && optopt == 'j') {
      return UsageError(std::string(command.name) + ": -j needs a number");
    }
    if (option == '?' || std::strchr(command.options, option) == nullptr) {
      // A long option shows as it was given, without its value (which may
      // be a seed); a short one by its letter, which may stand among
      // others ("-rx").
      const char* given = argv[optind - 1];
      const int letter = option == '?' ? optopt : option;
      std::string shown = std::strncmp(given, "--", 2) == 0 || letter == 0
                              ? ShownWord(given)
                              : std::string("-") + char(letter);
      return UsageError(std::string(command.name) + ": unknown option '" +
                        shown + "'");
    }
    options->recursive |= option == 'r';
    options->keepBackup |= option == 'k';
    options->force |= option == 'f';
    options->quiet |= option == 'q';
    options->verbose |= option == 'v';
    if (option == kOldSeedOption) options->oldSeed = optarg;
    if (option == 'j' && !ParseJobs(optarg, &options->jobs)) {
      return UsageError(std::string(command.name) + ": invalid -j '" +
                        ShownWord(optarg) + "'");
    }
  }
  if (options->quiet && options->verbose) {
    return UsageError(std::string(command.name) +
                      ": -q and -v contradict each other");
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

int ProgramMain(int argc, char** argv) {
  // cat, and the filters of "-", pass the bytes of files through exactly.
  vorlex::UseBinaryStandardStreams();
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
      return UsageError("help: no command '" + ShownWord(argv[2]) + "'");
    }
    CommandUsage(*command);
    return Run().Status();
  }
  const Command* command = FindCommand(argv[1]);
  if (command == nullptr) {
    return UsageError("unknown command '" + ShownWord(first) + "'");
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
  // Running out of memory unwinds through the objects that put files back
  // and remove temporary names; it ends the run, never the process.
  try {
    return RunCommand(*command, options, seed);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", kProgram);
    return kExitFailed;
  }
}
