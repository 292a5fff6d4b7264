// The conversion of one file in place between its plain and encoded forms.

#ifndef VORLEX_CONVERT_CONVERT_H_
#define VORLEX_CONVERT_CONVERT_H_

#include <string>
#include <system_error>

#include "../cipher/keystream.h"
#include "../text/error.h"
#include "../text/form.h"

namespace vorlex {

// Which way a conversion goes.
enum class Direction {
  kToggle,  // an encoded file becomes plain, a plain one encoded
  kEncode,  // a plain file becomes encoded; an encoded one is left alone
  kDecode,  // an encoded file becomes plain; a plain one is left alone
};

struct ConvertOptions {
  Direction direction = Direction::kToggle;
  // Keep the content from before the conversion as NAME.bak, replacing an
  // older backup.
  bool keepBackup = true;
  // Where the keystream starts, for reading and for writing.
  KeystreamSeed seed = kDefaultSeed;
};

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
// the direction asked), Error::kNameKeepsChanging, and set
// `report->failedStep`; the file and its old backup are then exactly as
// they were and nothing half written is left.
std::error_code ConvertFile(const std::string& path,
                            const ConvertOptions& options,
                            ConvertReport* report = nullptr);

}  // namespace vorlex

#endif  // VORLEX_CONVERT_CONVERT_H_
