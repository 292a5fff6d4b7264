#include "vorlex/text/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "vorlex/base/form.h"
#include "vorlex/text/text_file.h"

namespace vorlex {
namespace {

const std::string kHeader = "ZEB Version 2 Revision 13\n";

std::vector<std::string> ReadAll(const std::string& path,
                                 const ReadOptions& options, Form* form,
                                 std::error_code* error) {
  LineReader reader(path, options);
  std::vector<std::string> lines;
  std::string line;
  while (reader.Next(&line)) lines.push_back(line);
  *form = reader.form();
  *error = reader.error();
  return lines;
}

TEST(LineReaderTest, ReadsWholeLinesInEveryForm) {
  const std::string piece(1023, 'p');
  const std::string huge(100000, 'h');
  ReadOptions skip;
  skip.skipComments = true;
  ReadOptions keep_cr;
  keep_cr.keepCarriageReturns = true;
  struct Case {
    const char* what;
    std::string text;  // written in each form
    ReadOptions options;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}, {}},
      {"two lines", "a\nb\n", {}, {"a", "b"}},
      {"no final line end", "a\nb", {}, {"a", "b"}},
      {"one piece exactly", piece + "\n" + piece, {}, {piece, piece}},
      {"pieces joined",
       piece + "q\n" + piece + piece + "\nz\n",
       {},
       {piece + "q", piece + piece, "z"}},
      {"far beyond a piece", huge + "\n" + huge, {}, {huge, huge}},
      {"CRLF dropped", "a\r\nb\r\n\r\n", {}, {"a", "b", ""}},
      {"CRLF kept", "a\r\nb\r\n", keep_cr, {"a\r", "b\r"}},
      {"lone CR inside kept", "a\rb\n", {}, {"a\rb"}},
      {"NUL kept",
       std::string("a\0b\n\0\n", 6),
       {},
       {std::string("a\0b", 3), std::string(1, '\0')}},
      {"comments kept", "# c\n\n  \nx = 1\n", {}, {"# c", "", "  ", "x = 1"}},
      {"comments skipped",
       "# c\n\n \t\r\n  # d\nx = 1\n" + piece + "\n",
       skip,
       {"x = 1", piece}},
      {"long line that looks like a comment in its second piece",
       piece + "# not a comment\n",
       skip,
       {piece + "# not a comment"}},
  };
  ScopedTempDir dir;
  const std::string path = dir.Path("settings.conf");
  for (const Case& c : cases) {
    for (Form form :
         {Form::kPlain, Form::kPlainWithoutHeader, Form::kEncoded}) {
      SCOPED_TRACE(testing::Message()
                   << c.what << ", form " << static_cast<int>(form));
      ASSERT_FALSE(WriteText(path, c.text, form));
      Form found;
      std::error_code error;
      std::vector<std::string> lines = ReadAll(path, c.options, &found, &error);
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(found, form);
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST(LineReaderTest, SaysWhyItCannotRead) {
  ScopedTempDir dir;
  struct Case {
    std::string path;
    std::errc error;
  } cases[] = {
      {dir.Path("missing"), std::errc::no_such_file_or_directory},
      {dir.path(), std::errc::is_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LineReader reader(c.path);
    std::string line;
    EXPECT_FALSE(reader.Next(&line));
    EXPECT_EQ(reader.error(), c.error);
  }
}

}  // namespace
}  // namespace vorlex
