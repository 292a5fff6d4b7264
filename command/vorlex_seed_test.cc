// vorlex and keystream seeds: a file encoded under another seed is noticed
// and left alone, natural text and encoded data are not taken for one, and
// rekey moves files from one seed to another without a plain copy.

#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

const std::string kOtherSeed = "42,1";
const std::string kNewSeed = "7,7";
const std::string kOtherSeedMessage =
    ": looks encoded under another seed (check VORLEX_SEED)\n";

// Natural text long enough to judge: the project's README.
std::string NaturalText() {
  return ReadFileBytes(std::string(VORLEX_SOURCE_DIR) + "/README.md");
}

// Bytes drawn from a fixed sequence, so that every run sees the same.
std::string RandomBytes(size_t size, unsigned seed) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes += static_cast<char>(seed >> 16);
  }
  return bytes;
}

std::string Base64(const std::string& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
    unsigned word = static_cast<unsigned char>(bytes[i]) << 16 |
                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                    static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      text += kDigits[(word >> shift) & 63];
    }
    if (i % 57 == 54) text += '\n';
  }
  return text + "\n";
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    text += kDigits[static_cast<unsigned char>(bytes[i]) >> 4];
    text += kDigits[bytes[i] & 15];
    if (i % 32 == 31) text += '\n';
  }
  return text + "\n";
}

// Lines of characters drawn evenly from all 95 printable ones, the first
// `first` long and the others 8 to 20.
std::string Passwords(size_t first, size_t lines) {
  std::string text;
  unsigned draw = 99;
  for (size_t line = 0; line < lines; ++line) {
    draw = draw * 1103515245u + 12345u;
    const size_t length = line == 0 ? first : 8 + (draw >> 16) % 13;
    for (size_t i = 0; i < length; ++i) {
      draw = draw * 1103515245u + 12345u;
      text += static_cast<char>(' ' + (draw >> 16) % 95);
    }
    text += '\n';
  }
  return text;
}

class VorlexSeedTest : public VorlexTest {
 protected:
  // `text` encoded by vorlex under `seed`.
  std::string EncodedUnder(const std::string& seed, const std::string& text) {
    WriteFileBytes(Path("scratch"), text);
    EXPECT_EQ(Vorlex({"encode", "-q", "scratch"}, WithSeed(seed)).status, 0);
    std::string encoded = Content("scratch");
    std::filesystem::remove(Path("scratch"));
    return encoded;
  }
};

TEST_F(VorlexSeedTest, AFileEncodedUnderAnotherSeedIsNoticedAndLeftAlone) {
  const std::string text = NaturalText();
  const std::string encoded = EncodedUnder(kOtherSeed, text);
  WriteFileBytes(Path("notes"), encoded);

  ToolRun status = Vorlex({"status", "notes"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, "notes: looks encoded under another seed\n");

  RunOptions editor;
  editor.environment = {{"VISUAL", "true"}};
  const std::vector<std::vector<std::string>> refused = {
      {"decode", "notes"},
      {"encode", "notes"},
      {"cat", "notes"},
      {"edit", "notes"},
      {"rekey", "--old-seed=" + kNewSeed, "notes"},
      {"decode", "-"},
      {"encode", "-"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0] + " " + args.back());
    RunOptions options = editor;
    if (args.back() == "-") options.input = encoded;
    ToolRun run = Vorlex(args, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "vorlex: " + args.back() + kOtherSeedMessage);
    EXPECT_EQ(Content("notes"), encoded);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"notes"});

  // -f takes it as plain text: cat shows it as it is, and encode encodes
  // it again, which two decodes undo.
  ToolRun cat = Vorlex({"cat", "-f", "notes"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_TRUE(cat.output == encoded);
  ASSERT_EQ(Vorlex({"encode", "-f", "notes"}).status, 0);
  EXPECT_EQ(Vorlex({"status", "notes"}).output, "notes: encoded\n");
  ASSERT_EQ(Vorlex({"decode", "notes"}).status, 0);
  ASSERT_EQ(Vorlex({"decode", "notes"}, WithSeed(kOtherSeed)).status, 0);
  EXPECT_TRUE(Content("notes") == text);
}

TEST_F(VorlexSeedTest, PlainTextAndEncodedDataAreNotTakenForAnotherSeed) {
  // The first line alone tells most files apart; these have one exactly
  // as long as an enciphered header, so the spread of the rest decides.
  const std::string first = "twenty-five characters!!!\n";
  ASSERT_EQ(first.size(), 26u);
  struct Case {
    const char* what;
    std::string text;
  } plain[] = {
      {"natural text", first + NaturalText()},
      {"source code", first + ReadFileBytes(std::string(VORLEX_SOURCE_DIR) +
                                            "/command/main.cc")},
      {"base64", first + Base64(RandomBytes(300, 1))},
      {"hex", first + Hex(RandomBytes(300, 2))},
      // Letters and digits alone spread evenly over what they use.
      {"a short base64 key", first + Base64(RandomBytes(96, 3))},
      {"a settings file of passwords and keys",
       "# Credentials for backups\n"
       "user = backup\n"
       "password = VByd7u8hM6H1t8hF6GZ08lbewNqw1A3g\n"
       "api_key = lpOOJ195Zcrv7f0DPTis4YfgIfOQHwBhYfgxh7kl\n"
       "secret = wgx02689PSpexymnW8L36tI7vnzm1D+0pvCttyG8l90=\n"},
      {"CR LF and natural text",
       "twenty-five characters!!!\r\n" + NaturalText()},
      // Too short to judge, even when it is encoded under another seed.
      {"a short encoded file", EncodedUnder(kOtherSeed, "Hello, World!\n")},
  };
  for (const Case& c : plain) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("file"), c.text);
    EXPECT_EQ(Vorlex({"status", "file"}).output, "file: plain, no header\n");
  }

  // Every documentation file of the system is plain.
  glob_t found;
  ASSERT_EQ(glob("/usr/share/doc/*/copyright", 0, nullptr, &found), 0);
  std::vector<std::string> args = {"status"};
  args.insert(args.end(), found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  ToolRun status = Vorlex(args);
  EXPECT_EQ(status.output.find("another seed"), std::string::npos)
      << status.output;

  // Passwords drawn evenly from all printable characters are as even as a
  // cipher's output: only the length of the first line tells them apart.
  WriteFileBytes(Path("passwords"), Passwords(16, 60));
  EXPECT_EQ(Vorlex({"status", "passwords"}).output,
            "passwords: plain, no header\n");
  WriteFileBytes(Path("passwords"), Passwords(25, 60));
  EXPECT_EQ(Vorlex({"status", "passwords"}).output,
            "passwords: looks encoded under another seed\n");
  EXPECT_EQ(Vorlex({"encode", "passwords"}).status, 1);
  EXPECT_EQ(Vorlex({"encode", "-f", "passwords"}).status, 0);
  EXPECT_EQ(Vorlex({"status", "passwords"}).output, "passwords: encoded\n");
}

TEST_F(VorlexSeedTest, RekeyMovesFilesToTheCurrentSeed) {
  const std::string text = NaturalText();
  WriteFileBytes(Path("a"), EncodedUnder(kOtherSeed, text));
  WriteFileBytes(Path("b"), EncodedUnder(kOtherSeed, "short\n"));
  WriteFileBytes(Path("done"), EncodedUnder(kNewSeed, text));
  const std::string done = Content("done");

  ToolRun rekey =
      Vorlex({"rekey", "-v", "--old-seed", kOtherSeed, "a", "b", "done"},
             WithSeed(kNewSeed));
  EXPECT_EQ(rekey.status, 0);
  EXPECT_EQ(rekey.output, "");
  EXPECT_EQ(rekey.errors, "a: rekeyed\nb: rekeyed\n");
  EXPECT_EQ(Content("a"), EncodedUnder(kNewSeed, text));
  EXPECT_EQ(Content("done"), done);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "done"}));
  ToolRun cat = Vorlex({"cat", "b"}, WithSeed(kNewSeed));
  EXPECT_EQ(cat.output, "short\n");

  // The old seed may come from the environment instead, out of sight of
  // the list of processes; the current one is the built-in default here.
  RunOptions from_environment;
  from_environment.environment = {{"VORLEX_OLD_SEED", kNewSeed}};
  ASSERT_EQ(Vorlex({"rekey", "a"}, from_environment).status, 0);
  EXPECT_EQ(Content("a"), EncodedUnder("", text));

  // Files under neither seed fail, untouched.
  WriteFileBytes(Path("plain"), text);
  WriteFileBytes(Path("third"), EncodedUnder("3,3", text));
  const std::string third = Content("third");
  ToolRun refused =
      Vorlex({"rekey", "--old-seed=" + kOtherSeed, "plain", "third"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors,
            "vorlex: plain: not encoded under the old seed; left alone\n"
            "vorlex: third" +
                kOtherSeedMessage);
  EXPECT_TRUE(Content("plain") == text);
  EXPECT_EQ(Content("third"), third);

  // A seed is a secret: a wrong one, or one where no option is, is
  // refused without being shown.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rekey", "--old-seed=4711,nope", "a"},
        {"--old-seed=4711,1", "rekey", "a"},
        {"help", "--old-seed=4711,1"},
        {"encode", "--old-seed=4711,1", "a"}}) {
    ToolRun wrong = Vorlex(args);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.errors.find("4711"), std::string::npos) << wrong.errors;
  }

  // A binary file encoded on purpose moves to the new seed as any other.
  const std::string binary = std::string("GIF\0\x01\n", 6) + text;
  WriteFileBytes(Path("binary"), binary);
  ASSERT_EQ(Vorlex({"encode", "-f", "binary"}, WithSeed(kOtherSeed)).status, 0);
  ToolRun rekey_binary =
      Vorlex({"rekey", "--old-seed=" + kOtherSeed, "binary"});
  EXPECT_EQ(rekey_binary.status, 0) << rekey_binary.errors;
  ASSERT_EQ(Vorlex({"decode", "-f", "binary"}).status, 0);
  EXPECT_TRUE(Content("binary") == binary);
}

TEST_F(VorlexSeedTest, RekeyKilledAnywhereLeavesTheTextUnderOneOfTheSeeds) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string text = NaturalText();
  const std::string old_form = EncodedUnder(kOtherSeed, text);
  const std::string new_form = EncodedUnder(kNewSeed, text);
  // A kill at the first and second of each call that changes the disk.
  int kills = 0;
  for (const std::string call : {"openat", "write", "fsync", "fchmod", "linkat",
                                 "renameat", "renameat2", "unlinkat"}) {
    for (const int when : {1, 2}) {
      SCOPED_TRACE(call + " #" + std::to_string(when));
      WriteFileBytes(Path("notes"), old_form);
      const RunOptions killed =
          Inject({call + ":signal=SIGKILL:when=" + std::to_string(when)}, "",
                 WithSeed(kNewSeed));
      ToolRun run =
          Vorlex({"rekey", "-k", "--old-seed", kOtherSeed, "notes"}, killed);
      if (run.status == 128 + SIGKILL) ++kills;
      const std::string after = Content("notes");
      EXPECT_TRUE(after == old_form || after == new_form);
      // No name, the temporary ones included, ever holds the plain text.
      for (const std::string& name : Names()) {
        EXPECT_EQ(Content(name).find(text.substr(0, 40)), std::string::npos)
            << name;
      }
      // A second run finishes the job and leaves nothing behind.
      ToolRun again = Vorlex({"rekey", "-k", "--old-seed", kOtherSeed, "notes"},
                             WithSeed(kNewSeed));
      EXPECT_EQ(again.status, 0) << again.errors;
      EXPECT_EQ(Content("notes"), new_form);
      for (const std::string& name : Names()) {
        EXPECT_TRUE(name == "notes" || name == "notes.bak") << name;
      }
      std::filesystem::remove(Path("notes.bak"));
    }
  }
  // Most of those calls come before the run is done.
  EXPECT_GE(kills, 10);
}

TEST_F(VorlexSeedTest, SeedComesFromTheEnvironment) {
  const RunOptions other = RunOptions::Seed("12345,6");
  const RunOptions same_as_default = RunOptions::Seed("0x1E3779B9,4093");
  WriteFileBytes(Path("notes.txt"), kHello);
  ASSERT_EQ(Vorlex({"encode", "notes.txt"}, other).status, 0);
  const std::string encoded = Content("notes.txt");
  EXPECT_NE(encoded, kHelloEncoded);
  EXPECT_EQ(encoded.size(), kHelloEncoded.size());

  // Under its own seed the file is encoded; under the default it is not.
  EXPECT_EQ(Vorlex({"status", "notes.txt"}, other).output,
            "notes.txt: encoded\n");
  EXPECT_NE(Vorlex({"status", "notes.txt"}).output, "notes.txt: encoded\n");
  ToolRun cat = Vorlex({"cat", "notes.txt"}, other);
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.output, kHello);
  RunOptions piped_options = other;
  piped_options.input = kHello;
  ToolRun piped = Vorlex({"encode", "-"}, piped_options);
  EXPECT_EQ(piped.output, encoded);
  ASSERT_EQ(Vorlex({"decode", "notes.txt"}, other).status, 0);
  EXPECT_EQ(Content("notes.txt"), kHello);

  // Empty is the default, and so is the default written out.
  for (const RunOptions& options : {RunOptions::Seed(""), same_as_default}) {
    WriteFileBytes(Path("notes.txt"), kHello);
    ASSERT_EQ(Vorlex({"encode", "notes.txt"}, options).status, 0);
    EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
  }
}

TEST_F(VorlexSeedTest, InvalidSeedStopsEveryCommandBeforeItTouchesAFile) {
  WriteFileBytes(Path("plain.txt"), kHello);
  WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
  const std::string editor = MarkingEditor();
  const auto before = Snapshot();
  const std::vector<std::vector<std::string>> command_lines = {
      {"encode", "plain.txt"},   {"decode", "encoded.txt"},
      {"encode", "-r", "."},     {"cat", "encoded.txt"},
      {"status", "encoded.txt"}, {"edit", "encoded.txt"},
      {"edit", "new.txt"},       {"encode", "-"},
  };
  for (const std::string seed : {"1", "1,2,3", " 1,2", "1,65521", "x,1", "1,-1",
                                 "4294967296000,1", "secret-seed-text"}) {
    for (const auto& args : command_lines) {
      SCOPED_TRACE(args[0] + " " + args[1] + " with " + seed);
      RunOptions options = RunOptions::Seed(seed);
      options.input = kHello;
      options.environment = {{"VISUAL", editor}};
      ToolRun run = Vorlex(args, options);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.errors.rfind("vorlex: ", 0), 0u) << run.errors;
      // The value is never printed.
      EXPECT_EQ(run.errors.find(seed), std::string::npos) << run.errors;
    }
  }
  ExpectOnlyChanged(before, {});
}

}  // namespace
}  // namespace vorlex
