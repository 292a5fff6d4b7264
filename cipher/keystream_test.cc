#include "vorlex/cipher/keystream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test/keystream_by_definition.h"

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

    // Copying while transforming gives the same, the bytes it passes over
    // included.
    const std::string input = c.plain;
    std::string output(input.size(), '?');
    Stream copying = FromDefaultSeed();
    TransformKeystream(input.data(), &output[0], input.size(), &copying.state,
                       &copying.counter);
    EXPECT_EQ(output, c.enciphered) << c.plain;
    EXPECT_EQ(copying.state, stream.state) << c.plain;
    EXPECT_EQ(copying.counter, stream.counter) << c.plain;
  }
  Stream stream = FromDefaultSeed();
  Transformed("Hello, World!", &stream);
  EXPECT_EQ(stream.state, 220268497);
  EXPECT_EQ(stream.counter, 4106);
}

// Every printable character, then the same again behind control bytes.
std::string EveryCharacter() {
  std::string text;
  for (int c = 32; c <= 126; ++c) text += static_cast<char>(c);
  return text + "\t\r\n" + text + "\x7f\xe9" + text;
}

// The state from which a step starts with register `reg`: a register with
// bit 28 set is reached through the feedback.
int32_t StateForRegister(uint32_t reg) {
  return static_cast<int32_t>(
      reg & (1u << 28) ? reg ^ static_cast<uint32_t>(kFeedbackMask) : reg);
}

TEST(KeystreamTest, MatchesTheDefinitionStepByStep) {
  struct Case {
    Stream start;
    std::string text;
  };
  std::vector<Case> cases;
  const std::string every = EveryCharacter();
  // Registers whose doubled value lies just below a multiple of 2^28: there
  // a step's new state may carry into bit 28, the case the kernel handles
  // apart.
  for (uint32_t below = 1; below <= 160; ++below) {
    for (uint32_t top : {0u, 1u << 27, 1u << 28, 3u << 27}) {
      for (int32_t counter : {0, 1000, kCounterLimit - 1}) {
        cases.push_back(
            {{StateForRegister(top + (1u << 27) - below), counter}, every});
      }
    }
  }
  // The first steps whose new state, taken modulo 2^28, is 2^28 - 1 or 0
  // with the largest output, 94: just below the carry and just over it.
  bool found[2] = {false, false};
  for (uint32_t reg = (1u << 27) - 200; reg < (1u << 27); ++reg) {
    for (uint32_t top : {0u, 1u << 28}) {
      for (int32_t counter : {0, 1}) {
        uint32_t s = top + reg;
        uint32_t index = (s % 95 + 1) % 95;
        uint32_t sum =
            2 * s + static_cast<uint32_t>(counter + 1) + 64 + index + 94;
        uint32_t low_bits = sum % (1u << 28);
        if (low_bits != (1u << 28) - 1 && low_bits != 0) continue;
        found[low_bits == 0] = true;
        cases.push_back({{StateForRegister(s), counter},
                         static_cast<char>(index + 32) + every});
      }
    }
  }
  ASSERT_TRUE(found[0] && found[1]);
  std::mt19937 random(20261217);
  for (int i = 0; i < 200; ++i) {
    cases.push_back({{static_cast<int32_t>(random()),
                      static_cast<int32_t>(random() % kCounterLimit)},
                     every});
  }

  for (const Case& c : cases) {
    Stream stream = c.start;
    Stream defined = c.start;
    std::string expected = c.text;
    TransformByDefinition(&expected[0], expected.size(), &defined.state,
                          &defined.counter);
    ASSERT_EQ(Transformed(c.text, &stream), expected)
        << "from state " << c.start.state << ", counter " << c.start.counter;
    ASSERT_EQ(stream.state, defined.state) << c.start.state;
    ASSERT_EQ(stream.counter, defined.counter) << c.start.state;
  }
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

// Set kSeedVariable to `value` in this process, or remove it for null.
void SetSeedVariable(const char* value) {
#if defined(_WIN32)
  // An empty value removes the variable there: a set empty one cannot be
  // told from an unset one, both of which mean the default seed.
  _putenv_s(kSeedVariable, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(kSeedVariable, value, 1);
  } else {
    unsetenv(kSeedVariable);
  }
#endif
}

TEST(KeystreamSeedTest, ComesFromTheEnvironment) {
  const char* saved = std::getenv(kSeedVariable);
  const std::string restore = saved != nullptr ? saved : "";
  struct Case {
    const char* value;  // null: unset
    bool valid;
    int32_t state;
    int32_t counter;
  } cases[] = {
      {nullptr, true, kDefaultSeed.state, kDefaultSeed.counter},
      {"", true, kDefaultSeed.state, kDefaultSeed.counter},
      {"12345,6", true, 12345, 6},
      {"12345", false, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    SetSeedVariable(c.value);
    KeystreamSeed seed = {7, 8};
    EXPECT_EQ(SeedFromEnvironment(&seed), c.valid);
    EXPECT_EQ(seed.state, c.state);
    EXPECT_EQ(seed.counter, c.counter);
  }
  SetSeedVariable(saved != nullptr ? restore.c_str() : nullptr);
}

}  // namespace
}  // namespace vorlex
