#include "vorlex/text/text_file.h"

#include <gtest/gtest.h>

#include <string>

#include "test/scoped_temp_dir.h"
#include "vorlex/base/error.h"
#include "vorlex/base/form.h"
#include "vorlex/convert/convert.h"

namespace vorlex {
namespace {

const std::string kHeader = "ZEB Version 2 Revision 13\n";
// "Hello, World!\n" encoded from the default seed.
const std::string kHelloEncoded = "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n";

class TextFileTest : public testing::Test {
 protected:
  ScopedTempDir dir_;
  std::string path_ = dir_.Path("settings.conf");
};

TEST_F(TextFileTest, WritesTheKnownAnswer) {
  ASSERT_FALSE(WriteText(path_, "Hello, World!\n", Form::kEncoded));
  EXPECT_EQ(ReadFileBytes(path_), kHelloEncoded);
  ASSERT_FALSE(WriteText(path_, "Hello, World!\n", Form::kPlain));
  EXPECT_EQ(ReadFileBytes(path_), kHeader + "Hello, World!\n");
  ASSERT_FALSE(WriteText(path_, "Hello, World!\n", Form::kPlainWithoutHeader));
  EXPECT_EQ(ReadFileBytes(path_), "Hello, World!\n");
}

// Whatever the text, WriteText gives the bytes an in-place conversion gives
// for the same text, and ReadText gives the text back exactly.
TEST_F(TextFileTest, AgreesWithTheConversionAndReadsBackExactly) {
  const std::string piece(1023, 'p');
  const std::string texts[] = {
      "",
      "a\nb\n",
      "# comment\n\n  \nkey = value\n",
      "a\r\nb\r\n",
      std::string("a\0b\n\0\n", 6),
      "\x01\x7f\xe9\xff\t\n",
      piece + "\n" + piece + "q\n" + piece + piece + "\n",
      std::string(100000, 'x') + "\n",
  };
  KeystreamSeed other_seed = {12345, 6};
  for (const std::string& text : texts) {
    for (const KeystreamSeed& seed : {kDefaultSeed, other_seed}) {
      SCOPED_TRACE(testing::Message() << "text of " << text.size()
                                      << " bytes, seed " << seed.state);
      const std::string converted = dir_.Path("converted.txt");
      WriteFileBytes(converted, text);
      ConvertOptions options;
      options.seed = seed;
      options.keepBackup = false;
      ASSERT_FALSE(ConvertFile(converted, options));
      ASSERT_FALSE(WriteText(path_, text, Form::kEncoded, seed));
      EXPECT_TRUE(ReadFileBytes(path_) == ReadFileBytes(converted));

      for (Form form :
           {Form::kPlain, Form::kPlainWithoutHeader, Form::kEncoded}) {
        ASSERT_FALSE(WriteText(path_, text, form, seed));
        std::string back;
        ASSERT_FALSE(ReadText(path_, &back, seed));
        EXPECT_TRUE(back == text) << "form " << static_cast<int>(form);
        Form found;
        ASSERT_FALSE(DetectForm(path_, &found, seed));
        EXPECT_EQ(found, form);
      }
    }
  }
}

TEST_F(TextFileTest, ReadsALastLineWithoutItsEnd) {
  struct Case {
    std::string content;
    std::string text;
  } cases[] = {
      {kHeader + "a\nb", "a\nb"},
      {"ZEB Version 2 Revision 13", ""},
      {"ZEB Version 2 Revision 13 x", " x"},
      {"no header", "no header"},
      {std::string(1023, 'l'), std::string(1023, 'l')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    WriteFileBytes(path_, c.content);
    std::string text;
    ASSERT_FALSE(ReadText(path_, &text));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(TextFileTest, SaysWhyItFailed) {
  std::string text;
  Form form;
  EXPECT_EQ(ReadText(dir_.Path("missing"), &text),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(DetectForm(dir_.Path("missing"), &form),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(ReadText(dir_.path(), &text), std::errc::is_a_directory);
  EXPECT_EQ(WriteText(dir_.path(), "x\n", Form::kEncoded),
            Error::kNotRegularFile);
  EXPECT_EQ(WriteText(dir_.Path("no/such/folder"), "x\n", Form::kEncoded),
            std::errc::no_such_file_or_directory);
  EXPECT_STREQ(ErrorCategory().name(), "vorlex");
  EXPECT_EQ(make_error_code(Error::kAlreadyInForm).message(),
            "Already in that form");
}

TEST_F(TextFileTest, ConvertFileSaysWhatItFound) {
  WriteFileBytes(path_, "Hello, World!\n");
  ConvertOptions decode;
  decode.direction = Direction::kDecode;
  ConvertReport report;
  EXPECT_EQ(ConvertFile(path_, decode, &report), Error::kAlreadyInForm);
  EXPECT_EQ(report.before, Form::kPlainWithoutHeader);
  EXPECT_FALSE(NameExists(path_ + ".bak"));

  ConvertOptions encode;
  encode.direction = Direction::kEncode;
  encode.keepBackup = false;
  ASSERT_FALSE(ConvertFile(path_, encode, &report));
  EXPECT_EQ(ReadFileBytes(path_), kHelloEncoded);
  EXPECT_FALSE(NameExists(path_ + ".bak"));
  EXPECT_EQ(ConvertFile(path_, encode, &report), Error::kAlreadyInForm);
  EXPECT_EQ(report.before, Form::kEncoded);

  EXPECT_EQ(ConvertFile(dir_.path(), encode, &report), Error::kNotRegularFile);
  EXPECT_EQ(report.failedStep, ConvertStep::kOpenForRead);
}

}  // namespace
}  // namespace vorlex
