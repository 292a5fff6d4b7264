// The conversion of one file in place between its plain and encoded forms.

#ifndef VORLEX_CONVERT_CONVERT_H_
#define VORLEX_CONVERT_CONVERT_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "vorlex/base/error.h"
#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/export.h"

namespace vorlex {

// The backup of a file NAME is NAME + kBackupSuffix, in the same folder.
constexpr char kBackupSuffix[] = ".bak";

// Which way a conversion goes.
enum class Direction {
  kToggle,  // an encoded file becomes plain, a plain one encoded
  kEncode,  // a plain file becomes encoded; an encoded one is left alone
  kDecode,  // an encoded file becomes plain; a plain one is left alone
  // A file encoded under ConvertOptions::oldSeed is encoded again under
  // ConvertOptions::seed; one already encoded under `seed` is left alone,
  // any other refused (Error::kNotEncoded, or Error::kOtherSeed).
  kRekey,
};

struct ConvertOptions {
  Direction direction = Direction::kToggle;
  // Keep the content from before the conversion as NAME.bak, replacing an
  // older backup.
  bool keepBackup = true;
  // Where the keystream starts, for reading and for writing.
  KeystreamSeed seed = kDefaultSeed;
  // Leave alone a file that looks binary: a NUL byte in its first
  // kBinaryProbeSize bytes (Error::kLooksBinary). A binary file would not
  // come back the same after a round trip: it gains a header line, and a
  // line end at its end.
  bool skipBinary = false;
  // When encoding, count in ConvertReport::readableBytes the bytes that the
  // encoded form leaves readable.
  bool countReadableBytes = false;
  // The seed a file to be rekeyed is encoded under (Direction::kRekey).
  KeystreamSeed oldSeed = kDefaultSeed;
  // Treat the header line as part of the encoded form only, so that
  // encoding and then decoding gives back every byte: decoding writes the
  // text without a header line, encoding writes the header line and then
  // exactly the text, with no line end added. A plain header counts only
  // as the exact line "ZEB Version 2 Revision 13" and LF or CR LF; such a
  // file's text is what follows it, so decoding it drops the line. Any
  // other first line is text. Without it, a conversion writes what copying
  // the file line by line writes: the header line in either form, and a
  // line end after a last line that lacks one.
  bool exactText = false;
  // Take a file that looks encoded under another seed (Form::kOtherSeed)
  // as plain text without a header, instead of refusing it
  // (Error::kOtherSeed).
  bool acceptOtherSeed = false;
  // Leave alone a file that has other names (hard links), which would keep
  // the old content (Error::kHasOtherLinks, with ConvertReport::otherLinks
  // set). Names of the file's own backup do not count.
  bool refuseOtherLinks = false;
  // When not empty, called with the path once a conversion has waited
  // about a second for another to let go of the file; it then waits on.
  std::function<void(const std::string& path)> waiting;
};

constexpr size_t kBinaryProbeSize = 8 * 1024;

// The step of a conversion that failed.
enum class ConvertStep {
  kOpenForRead,   // finding, opening, locking or recognising the file, or
                  // making the backup
  kOpenForWrite,  // creating the new file
  kRead,          // reading the old content
  kWrite,         // writing, syncing or renaming the new content
};

// What a conversion found, for callers that say more than success.
struct ConvertReport {
  Form before = Form::kPlainWithoutHeader;  // the file's form as it was found
  ConvertStep failedStep = ConvertStep::kOpenForRead;  // set on an error
  // With ConvertOptions::countReadableBytes, when encoding: the bytes of
  // 128 and above, which the encoded form leaves as they are (accented
  // letters and other text outside ASCII).
  uint64_t readableBytes = 0;
  // With Error::kHasOtherLinks: how many other names the file has.
  uint64_t otherLinks = 0;
};

// Convert the regular file `path` in place: decipher an encoded file, or
// encipher a plain one with the header line written first, as
// `options.direction` says. A symbolic link stands for the file it resolves
// to, which is converted in its own folder; the link stays.
//
// The name always holds a whole file: the old one until the complete new
// one, synced to the disk, takes its place in one rename; the folder is
// synced after it. The new file keeps the old one's owner and group (where
// the system allows), ACL, extended attributes and mode. Conversions of one
// file take turns: a second waits for the first and converts its result.
// Other names of the old file (hard links) keep the old content.
//
// On success, return an empty code; `report->before` (when `report` is not
// null) says what the file was. On error, return the reason, the system's
// own or Error::kNotRegularFile, Error::kAlreadyInForm (nothing to do for
// the direction asked), Error::kNameKeepsChanging, Error::kLooksBinary,
// Error::kOtherSeed, Error::kHasOtherLinks, Error::kNotEncoded, and set
// `report->failedStep`; the file and its old backup are then exactly as
// they were and nothing half written is left.
VORLEX_EXPORT std::error_code ConvertFile(const std::string& path,
                                          const ConvertOptions& options,
                                          ConvertReport* report = nullptr);

// Write to `output` the converted form of what `input` holds from where it
// stands, the same bytes ConvertFile() would put in a file of that content.
// `input` is read once, front to back, so it may be a pipe that never
// ends: the form is recognised from its first 64 KiB, held in memory, and
// the rest is converted as it comes. `options.keepBackup` and
// `options.refuseOtherLinks` play no part. On success, return an empty
// code. With `options.exactText`, an input already in the form asked for
// is written to `output` as it came in, and Error::kAlreadyInForm returned;
// without it, nothing is written then. On error, return the reason and, in
// `report`, the step (kRead or kWrite).
VORLEX_EXPORT std::error_code ConvertStream(std::FILE* input, std::FILE* output,
                                            const ConvertOptions& options,
                                            ConvertReport* report = nullptr);

// Converts many files, each as ConvertFile() does, several at once, with
// their syncs together: each file's new content is written and its
// writing to the disk started, and only once a group of files is written
// does the batch wait for them all (one sync of the file system they are
// on), rename each over its name and sync each folder once. While one
// group is written, the group before is synced and renamed, and the one
// before that let go.
// Every file is on the disk before it takes its name, and every rename is
// before Finish() returns. A file is reported once it has its name and
// its folder is synced; its old content may be let go (its lock released,
// its space freed) a moment later, always before Finish() returns.
// Descriptors and memory stay bounded: a group is at most kBatchGroupSize
// files, fewer where the limit on open descriptors is low, and at most
// three groups are held at once.
class ConversionBatch {
 public:
  // Called once for each file added, when it is converted or has failed,
  // with what ConvertFile() would have returned and reported.
  using Done =
      std::function<void(const std::string& path, std::error_code error,
                         const ConvertReport& report)>;

  // Writes one file at a time.
  VORLEX_EXPORT ConversionBatch(const ConvertOptions& options, Done done);
  // Writes up to `workers` files at once (at least one), on the caller's
  // thread and up to `workers` - 1 more: DefaultWorkers() uses every core.
  VORLEX_EXPORT ConversionBatch(const ConvertOptions& options, Done done,
                                unsigned workers);
  // Finish().
  VORLEX_EXPORT ~ConversionBatch();

  ConversionBatch(const ConversionBatch&) = delete;
  ConversionBatch& operator=(const ConversionBatch&) = delete;

  // Convert `path`; its result comes through `done`, in this or a later
  // Add() or in Finish(), after those of the files added before it (but
  // at once, where no memory is left to hold the file's name). A file that
  // another run holds locked when its turn comes is converted at the next
  // Finish(), once the batch holds no other file, and reported then. For a
  // file found by walking a folder, `walkedFrom` is the length of the
  // folder's own name at the start of `path`: links below it are not
  // followed, so that a subfolder swapped for a link meanwhile leads
  // nowhere else.
  VORLEX_EXPORT void Add(const std::string& path,
                         size_t walkedFrom = std::string::npos);

  // Complete every file added and sync their folders; `done` has been
  // called for each when this returns. Files added afterwards are
  // converted as before.
  VORLEX_EXPORT void Finish();

 private:
  // The batch's own. VORLEX_EXPORT marks the members above rather than the
  // class, which would export State's members with it.
  struct State;
  std::unique_ptr<State> state_;
};

constexpr size_t kBatchGroupSize = 128;

// One worker for each core the system reports, at least one.
VORLEX_EXPORT unsigned DefaultWorkers();

}  // namespace vorlex

#endif  // VORLEX_CONVERT_CONVERT_H_
