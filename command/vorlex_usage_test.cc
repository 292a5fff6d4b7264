// End-to-end tests of vorlex's command line, each in a fresh folder: help
// and version, wrong command lines that touch nothing, "--", and options
// after the names.

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

const char* const kCommands[] = {"encode", "decode", "rekey",
                                 "cat",    "edit",   "status"};

class VorlexUsageTest : public VorlexTest {};

TEST_F(VorlexUsageTest, HelpAndVersionGoToStandardOutput) {
  WriteFileBytes(Path("notes.txt"), kHello);
  const auto before = Snapshot();
  auto expect_done = [&](const std::vector<std::string>& args) {
    ToolRun run = Vorlex(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_NE(run.output, "");
    return run.output;
  };

  const std::string help = expect_done({"--help"});
  EXPECT_EQ(help.rfind("Usage: vorlex ", 0), 0u) << help;
  // Each command on a line of its own.
  for (const std::string command : kCommands) {
    EXPECT_TRUE(std::regex_search(help, std::regex("\n +" + command + " ")))
        << command;
  }
  EXPECT_EQ(expect_done({"-h"}), help);
  EXPECT_EQ(expect_done({"help"}), help);
  EXPECT_TRUE(
      std::regex_match(expect_done({"--version"}),
                       std::regex("vorlex [0-9]+\\.[0-9]+\\.[0-9]+\n")));

  for (const std::string command : kCommands) {
    SCOPED_TRACE(command);
    const std::string text = expect_done({"help", command});
    EXPECT_EQ(text.rfind("Usage: vorlex " + command + " ", 0), 0u) << text;
    EXPECT_EQ(expect_done({command, "--help"}), text);
    EXPECT_EQ(expect_done({command, "-h"}), text);
    // Asking for help does nothing else, wherever it is asked.
    EXPECT_EQ(expect_done({command, "notes.txt", "--help"}), text);
    // Each command's help shows the options it takes, and only those.
    const bool converts = command == "encode" || command == "decode";
    const bool rekeys = command == "rekey";
    const bool walks = converts || rekeys || command == "status";
    EXPECT_EQ(text.find("--recursive") != std::string::npos, walks) << text;
    EXPECT_EQ(text.find("--keep-backup") != std::string::npos,
              converts || rekeys)
        << text;
    EXPECT_EQ(text.find("--force") != std::string::npos,
              converts || command == "cat")
        << text;
    EXPECT_EQ(text.find("--quiet") != std::string::npos, converts || rekeys)
        << text;
    EXPECT_EQ(text.find("--old-seed") != std::string::npos, rekeys) << text;
  }
  ExpectOnlyChanged(before, {});
}

TEST_F(VorlexUsageTest, WrongCommandLinesTouchNothing) {
  WriteFileBytes(Path("plain.txt"), kHello);
  WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
  const std::string editor = MarkingEditor();
  const auto before = Snapshot();
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"plain.txt"},
      {"frobnicate", "plain.txt"},
      {"Encode", "plain.txt"},
      {"-k", "encode", "plain.txt"},
      {"encode"},
      {"decode", "-k", "-r"},
      {"encode", "-x", "plain.txt"},
      {"encode", "plain.txt", "-kx"},
      {"encode", "--bogus", "plain.txt"},
      {"encode", "--keep-backup=yes", "plain.txt"},
      {"cat"},
      {"cat", "-r", "encoded.txt"},
      {"cat", "-k", "encoded.txt"},
      {"cat", "encoded.txt", "-q"},
      {"encode", "-q", "-v", "plain.txt"},
      {"rekey", "encoded.txt"},
      {"rekey", "--old-seed", "encoded.txt"},
      {"rekey", "--old-seed=1", "encoded.txt"},
      {"encode", "--old-seed=1,1", "plain.txt"},
      {"status"},
      {"status", "-k", "plain.txt"},
      {"status", "plain.txt", "--force"},
      {"edit"},
      {"edit", "plain.txt", "encoded.txt"},
      {"edit", "-r", "plain.txt"},
      {"edit", "-k", "plain.txt"},
      {"help", "frobnicate"},
      {"help", "encode", "decode"},
  };
  for (const auto& args : command_lines) {
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE("vorlex" + shown);
    RunOptions options;
    options.environment = {{"VISUAL", editor}};
    ToolRun run = Vorlex(args, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.errors, "");
  }
  ExpectOnlyChanged(before, {});
}

TEST_F(VorlexUsageTest, DoubleDashEndsTheOptions) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string output;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {"encode",
       {"encode", "--", "-k", "--help"},
       0,
       "",
       {{"-k", kHelloEncoded}, {"--help", kHelloEncoded}}},
      {"decode with an option before",
       {"decode", "-k", "--", "-r"},
       0,
       "",
       {{"-r", kHello}, {"-r.bak", kHelloEncoded}}},
      {"status",
       {"status", "--", "--help", "-r"},
       0,
       "--help: plain, no header\n-r: encoded\n",
       {}},
      {"cat", {"cat", "--", "-r", "--help"}, 0, kHello + kHello, {}},
      // Without it the names are options, and no FILE is left.
      {"encode without it", {"encode", "-k"}, 2, "", {}},
      {"status without it", {"status", "-r"}, 2, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("-k"), kHello);
    WriteFileBytes(Path("--help"), kHello);
    WriteFileBytes(Path("-r"), kHelloEncoded);
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors.empty(), c.status == 0) << run.errors;
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexUsageTest, OptionsMayComeAfterTheNames) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {"encode",
       {"encode", "a.txt", "-k"},
       "",
       {{"a.txt", kHelloEncoded}, {"a.txt.bak", kHello}}},
      {"encode, options between names",
       {"encode", "a.txt", "-r", "tree", "-fk"},
       "",
       {{"a.txt", kHelloEncoded},
        {"a.txt.bak", kHello},
        {"tree/b.txt", kHelloEncoded},
        {"tree/b.txt.bak", kHello},
        {"tree/binary.dat", OtherForm(kBinary)},
        {"tree/binary.dat.bak", kBinary}}},
      {"decode",
       {"decode", "tree", "--recursive", "--keep-backup", "--force"},
       "",
       {{"tree/c.txt", kHello}, {"tree/c.txt.bak", kHelloEncoded}}},
      {"status",
       {"status", "tree", "-r"},
       "tree/b.txt: plain, no header\n"
       "tree/binary.dat: plain, no header\n"
       "tree/c.txt: encoded\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("a.txt"), kHello);
    MakeFolder("tree");
    WriteFileBytes(Path("tree/b.txt"), kHello);
    WriteFileBytes(Path("tree/c.txt"), kHelloEncoded);
    WriteFileBytes(Path("tree/binary.dat"), kBinary);
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    std::vector<std::string> expected_lines = SortedLines(c.output);
    EXPECT_EQ(SortedLines(run.output), expected_lines);
    ExpectOnlyChanged(before, c.changed);
  }
}

}  // namespace
}  // namespace vorlex
