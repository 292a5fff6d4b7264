#include "convert/block_copy.h"

#include <gtest/gtest.h>

#include <string>

#include "test/scoped_temp_dir.h"
#include "vorlex/cipher/keystream.h"

namespace vorlex {
namespace {

// The body copied as `copy` says (its input and output set here), from
// `input` read by offset, or, with `head`, from a pipe after the head.
std::string Copied(BodyCopy copy, const std::string& input,
                   const std::string& head = "") {
  ScopedTempDir dir;
  WriteFileBytes(dir.Path("in"), input);
  FILE* in = std::fopen(dir.Path("in").c_str(), "rb");
  FILE* out = std::fopen(dir.Path("out").c_str(), "wb");
  EXPECT_NE(in, nullptr);
  EXPECT_NE(out, nullptr);
  copy.input = fileno(in);
  copy.output = fileno(out);
  copy.head = head;
  SequentialReader reader(copy.input, /*crLfAsLf=*/false);
  if (!head.empty()) copy.sequential = &reader;
  bool read_failed;
  EXPECT_FALSE(CopyBody(copy, &read_failed));
  std::fclose(in);
  std::fclose(out);
  return ReadFileBytes(dir.Path("out"));
}

std::string Transformed(std::string text, KeystreamSeed seed) {
  TransformKeystream(&text[0], text.size(), &seed.state, &seed.counter);
  return text;
}

TEST(BlockCopyTest, CopiesWholeAndAsTheLineCopyEnds) {
  const std::string piece(1023, 'p');
  struct Case {
    const char* what;
    std::string body;
    std::string line_copy_adds;  // what the line copy puts after the body
  } cases[] = {
      {"empty", "", ""},
      {"a last line ended", "a\nb\n", ""},
      {"a last line without its end", "a\nb", "\n"},
      {"a last line of one whole piece", "a\n" + piece, ""},
      {"NUL and CR kept", std::string("a\0\r\nb", 5), "\n"},
  };
  for (const Case& c : cases) {
    for (size_t block : {size_t{4}, kBodyBlockSize}) {
      SCOPED_TRACE(testing::Message() << c.what << ", blocks of " << block);
      BodyCopy copy;
      copy.blockSize = block;
      EXPECT_EQ(Copied(copy, c.body), c.body + c.line_copy_adds);
      copy.exact = true;
      EXPECT_EQ(Copied(copy, c.body), c.body) << "exact";
    }
  }
}

TEST(BlockCopyTest, ThroughOneKeystreamOrTwo) {
  const std::string body = "key = value\n\tline two\n";
  const KeystreamSeed old_seed = {42, 1};
  const KeystreamSeed new_seed = {7, 7};
  const std::string under_old = Transformed(body, old_seed);
  for (size_t block : {size_t{3}, kBodyBlockSize}) {
    SCOPED_TRACE(block);
    BodyCopy copy;
    copy.blockSize = block;
    copy.exact = true;
    KeystreamSeed keystream = old_seed;
    copy.state = &keystream.state;
    copy.counter = &keystream.counter;
    EXPECT_EQ(Copied(copy, under_old), body) << "deciphered";
    // A change of seed deciphers under the old one and enciphers under
    // the new one in the same pass.
    keystream = old_seed;
    KeystreamSeed again = new_seed;
    copy.reencipherState = &again.state;
    copy.reencipherCounter = &again.counter;
    EXPECT_EQ(Copied(copy, under_old), Transformed(body, new_seed));
  }
}

TEST(BlockCopyTest, AHeadThenTheRestOfAPipe) {
  // What recognition read of a pipe comes first, then the rest as read.
  BodyCopy copy;
  copy.exact = true;
  copy.blockSize = 4;
  EXPECT_EQ(Copied(copy, "and the rest\n", "the head, "),
            "the head, and the rest\n");
}

}  // namespace
}  // namespace vorlex
