// The tests of CodedTextFile that need POSIX: a memory stream.

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>

#include "vorlex/cipher/keystream.h"
#include "vorlex/linefile/coded_text_file.h"

namespace vorlex {
namespace {

TEST(CodedTextFilePosixTest, WritersAdoptStreamsAsTheyAreSetUp) {
  // A memory stream keeps its content in a buffer of its own: a writer
  // that gave it another buffer would break it.
  char* content = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&content, &size);
  ASSERT_NE(stream, nullptr);
  {
    CodedTextFile writer(stream, "w", kDefaultSeed.state, kDefaultSeed.counter,
                         false);
    EXPECT_EQ(writer.WriteLine("%s\n", "Hello, World!"), 14);
    EXPECT_TRUE(writer.Close());
  }
  EXPECT_EQ(std::string(content, size),
            "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n");
  free(content);
}

}  // namespace
}  // namespace vorlex
