#include "cipher/keystream.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlex {
namespace {

struct Stream {
  int32_t state;
  int32_t counter;
};

// Transform `text` through `stream`, advancing it, and return the result.
std::string Transformed(std::string text, Stream* stream) {
  TransformKeystream(&text[0], text.size(), &stream->state, &stream->counter);
  return text;
}

Stream FromDefaultSeed() { return {kDefaultSeed.state, kDefaultSeed.counter}; }

TEST(KeystreamTest, KnownAnswersFromTheDefaultSeed) {
  struct Case {
    std::string plain;
    std::string enciphered;
  } cases[] = {
      {"ZEB Version 2 Revision 13\n", "s@pEF/qH sxUZ<]S;}JD{i~%g\n"},
      // The keystream runs on across the line end into the second line.
      {"ZEB Version 2 Revision 13\nHello, World!\n",
       "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n"},
      {"Hello, World!", "&nr}=Hcg[P<+Z"},
      // Only printable characters are replaced or advance the keystream.
      {std::string("\tab\r\n\0c\x7f\xe9"
                   "d",
                   10),
       std::string("\tl#\r\n\0O\x7f\xe9`", 10)},
  };
  for (const Case& c : cases) {
    Stream stream = FromDefaultSeed();
    EXPECT_EQ(Transformed(c.plain, &stream), c.enciphered) << c.plain;
  }
  Stream stream = FromDefaultSeed();
  Transformed("Hello, World!", &stream);
  EXPECT_EQ(stream.state, 220268497);
  EXPECT_EQ(stream.counter, 4106);
}

TEST(KeystreamTest, DecipheringRestoresTextAndKeepsStreamsInStep) {
  for (std::string plain :
       {"abc", "ZEB Version 2 Revision 13\n# comment\n\n  x y z  \n",
        " ~!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~"}) {
    Stream encipher = FromDefaultSeed();
    Stream decipher = FromDefaultSeed();
    std::string enciphered = Transformed(plain, &encipher);
    EXPECT_NE(enciphered, plain);
    EXPECT_EQ(Transformed(enciphered, &decipher), plain);
    EXPECT_EQ(encipher.state, decipher.state) << plain;
    EXPECT_EQ(encipher.counter, decipher.counter) << plain;
  }
}

TEST(KeystreamTest, OnlyPrintableBytesChangeOrAdvanceTheStream) {
  std::string text = "Tab\there, CR\r\nDEL\x7f high\xe9\xff NUL";
  text.push_back('\0');
  Stream stream = FromDefaultSeed();
  std::string out = Transformed(text, &stream);
  ASSERT_EQ(out.size(), text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    unsigned char result = static_cast<unsigned char>(out[i]);
    if (byte >= 32 && byte <= 126) {
      EXPECT_TRUE(result >= 32 && result <= 126) << "at " << i;
    } else {
      EXPECT_EQ(result, byte) << "at " << i;
    }
  }

  Stream untouched = {12345, 678};
  EXPECT_EQ(Transformed(std::string("\t\r\n\x7f\xe9", 5), &untouched),
            std::string("\t\r\n\x7f\xe9", 5));
  EXPECT_EQ(untouched.state, 12345);
  EXPECT_EQ(untouched.counter, 678);

  Transformed("", &untouched);
  EXPECT_EQ(untouched.state, 12345);
  EXPECT_EQ(untouched.counter, 678);
}

TEST(KeystreamTest, CuttingTheTextAnywhereChangesNothing) {
  const std::string text =
      "The quick brown fox\njumps over\tthe lazy dog. 0123456789\n";
  Stream whole_stream = FromDefaultSeed();
  const std::string whole = Transformed(text, &whole_stream);
  for (size_t first = 0; first <= text.size(); ++first) {
    for (size_t second = first; second <= text.size(); second += 7) {
      Stream stream = FromDefaultSeed();
      std::string pieces = Transformed(text.substr(0, first), &stream);
      pieces += Transformed(text.substr(first, second - first), &stream);
      pieces += Transformed(text.substr(second), &stream);
      ASSERT_EQ(pieces, whole) << "cut at " << first << " and " << second;
      ASSERT_EQ(stream.state, whole_stream.state);
      ASSERT_EQ(stream.counter, whole_stream.counter);
    }
  }
}

TEST(KeystreamTest, CounterWrapsToZeroAndAddsZero) {
  // Register 1000: key 50; 'A' has index 33, so the output is 17 + 32 = '1'.
  Stream last = {1000, kCounterLimit - 1};
  EXPECT_EQ(Transformed("A", &last), "1");
  EXPECT_EQ(last.counter, 0);
  EXPECT_EQ(last.state, 65 + 2 * 1000 + 0 + 49);

  Stream before_last = {1000, kCounterLimit - 2};
  EXPECT_EQ(Transformed("A", &before_last), "1");
  EXPECT_EQ(before_last.counter, kCounterLimit - 1);
  EXPECT_EQ(before_last.state, 65 + 2 * 1000 + (kCounterLimit - 1) + 49);
}

TEST(KeystreamTest, FeedbackMaskIsAppliedWhenBit28IsSet) {
  // 0x10000000 XOR the mask is 0x14C11DB7, whose key is 10: 'A' (index 33)
  // gives 72 + 32 = 'h', and the XORed register is what is doubled. Bits
  // above 28 are cleared first, so they make no difference.
  for (int32_t state : {0x10000000, 0x70000000}) {
    Stream stream = {state, 0};
    EXPECT_EQ(Transformed("A", &stream), "h") << state;
    EXPECT_EQ(stream.state, 65 + 2 * 0x14C11DB7 + 1 + 104) << state;
    EXPECT_EQ(stream.counter, 1);
  }
}

TEST(KeystreamTest, ReduceMod95IsFloored) {
  struct Case {
    int32_t value;
    int32_t expected;
  } cases[] = {{-1, 94}, {-95, 0}, {-96, 94}, {94, 94},
               {95, 0},  {0, 0},   {-94, 1},  {INT32_MIN, 92}};
  for (const Case& c : cases) {
    EXPECT_EQ(ReduceMod95(c.value), c.expected) << c.value;
  }
}

TEST(KeystreamTest, ParsesSeeds) {
  struct Case {
    const char* text;
    bool valid;
    int32_t state;
    int32_t counter;
  } cases[] = {
      {"506952121,4093", true, 0x1E3779B9, 4093},
      {"0x1E3779B9,0xffd", true, 0x1E3779B9, 4093},
      {"0XFFFFFFFF,0", true, -1, 0},
      {"4294967295,65520", true, -1, 65520},
      {"-2147483648,1", true, INT32_MIN, 1},
      {"-5,1", true, -5, 1},
      {"4294967296,1", false, 0, 0},
      {"-2147483649,1", false, 0, 0},
      {"1,65521", false, 0, 0},
      {"1,-1", false, 0, 0},
      {"1", false, 0, 0},
      {"1,2,3", false, 0, 0},
      {",2", false, 0, 0},
      {"1,", false, 0, 0},
      {" 1,2", false, 0, 0},
      {"1, 2", false, 0, 0},
      {"1,2 ", false, 0, 0},
      {"0x,2", false, 0, 0},
      {"+1,2", false, 0, 0},
      {"12a,2", false, 0, 0},
  };
  for (const Case& c : cases) {
    KeystreamSeed seed = {7, 8};
    EXPECT_EQ(ParseKeystreamSeed(c.text, &seed), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(seed.state, c.state) << c.text;
      EXPECT_EQ(seed.counter, c.counter) << c.text;
    } else {
      EXPECT_EQ(seed.state, 7) << c.text;
      EXPECT_EQ(seed.counter, 8) << c.text;
    }
  }
}

}  // namespace
}  // namespace vorlex
