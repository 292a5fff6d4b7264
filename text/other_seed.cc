#include "text/other_seed.h"

#include <cmath>
#include <iterator>
#include <string>

#include "platform/file.h"
#include "text/coded_input.h"

namespace vorlex {

namespace {

constexpr int kFirstPrintable = 32;
constexpr int kLastPrintable = 126;
constexpr int kPrintables = kLastPrintable - kFirstPrintable + 1;

// Fewer printable bytes than this after the first line are too few to
// judge; such a file is taken as plain. Over the system's documentation
// files, 128 printable bytes of natural text lie at least 11 standard
// deviations from an even spread, enciphered text within 5.
constexpr size_t kFewestJudgedBytes = 128;
// The chi-square statistic of an even spread over 95 characters has a mean
// of 94 and a standard deviation of sqrt(188); a cipher's output stays
// within about 3 of them, natural text lies 45 or more away, base64 of 200
// bytes about 5 and hex far more.
constexpr double kEvenSpreadDeviations = 8;
// Spread over the 95 characters alone, a short sample of letters and
// digits (base64, tokens in a settings file) may look even. A cipher's
// output also falls into four classes, digits, capitals, small letters
// and the other 33, in proportion to their sizes: their chi-square
// statistic, with 3 degrees of freedom, passes 30 about once in a million
// for it, while 128 characters of base64 score 47 and a settings file of
// passwords and keys 79.
constexpr double kClassChiSquareLimit = 30;
constexpr int kClassSizes[] = {10, 26, 26, kPrintables - 62};

bool IsPrintable(unsigned char c) {
  return c >= kFirstPrintable && c <= kLastPrintable;
}

// The class of the printable `c`: a digit, a capital, a small letter, or
// another character (space and punctuation).
int ClassOf(unsigned char c) {
  if (c >= '0' && c <= '9') return 0;
  if (c >= 'A' && c <= 'Z') return 1;
  if (c >= 'a' && c <= 'z') return 2;
  return 3;
}

// The chi-square statistic of `counts`, `total` in all, against the bins'
// chances `chance(i)`.
template <size_t N, typename Chance>
double ChiSquare(const size_t (&counts)[N], size_t total, Chance chance) {
  double chi_square = 0;
  for (size_t i = 0; i < N; ++i) {
    const double expected = static_cast<double>(total) * chance(i);
    const double off = static_cast<double>(counts[i]) - expected;
    chi_square += off * off / expected;
  }
  return chi_square;
}

// The length of the first line if it is all printable and ends with LF or
// CR LF, else 0.
size_t PrintableFirstLine(std::string_view prefix, size_t* lineEnd) {
  size_t length = 0;
  while (length < prefix.size() && IsPrintable(prefix[length])) ++length;
  std::string_view rest = prefix.substr(length);
  if (rest.substr(0, 1) == "\n") {
    *lineEnd = 1;
  } else if (rest.substr(0, 2) == "\r\n") {
    *lineEnd = 2;
  } else {
    return 0;
  }
  return length;
}

// Store in `*start` up to `size` bytes from the start of the file behind
// `fd`, fewer only where the file ends.
std::error_code ReadStart(int fd, size_t size, std::string* start) {
  start->resize(size);
  std::error_code error;
  const int64_t got = ReadAt(fd, &(*start)[0], size, 0, &error);
  if (got < 0) return error;
  start->resize(static_cast<size_t>(got));
  return {};
}

}  // namespace

bool LooksEncodedUnderOtherSeed(std::string_view prefix) {
  size_t line_end;
  if (PrintableFirstLine(prefix, &line_end) != HeaderLine().size()) {
    return false;
  }
  size_t counts[kPrintables] = {};
  size_t class_counts[std::size(kClassSizes)] = {};
  size_t printable = 0;
  for (unsigned char c : prefix.substr(HeaderLine().size() + line_end)) {
    if (!IsPrintable(c)) continue;
    ++counts[c - kFirstPrintable];
    ++class_counts[ClassOf(c)];
    ++printable;
  }
  if (printable < kFewestJudgedBytes) return false;
  const double degrees = kPrintables - 1;
  const double even =
      ChiSquare(counts, printable, [](size_t) { return 1.0 / kPrintables; });
  const double by_class = ChiSquare(class_counts, printable, [](size_t i) {
    return static_cast<double>(kClassSizes[i]) / kPrintables;
  });
  return (even - degrees) / std::sqrt(2 * degrees) <= kEvenSpreadDeviations &&
         by_class <= kClassChiSquareLimit;
}

std::error_code JudgeOtherSeed(int fd, bool* looks) {
  *looks = false;
  std::string prefix;
  // The first line decides most files: it is read alone first.
  if (std::error_code error = ReadStart(fd, HeaderLine().size() + 2, &prefix)) {
    return error;
  }
  size_t line_end;
  if (PrintableFirstLine(prefix, &line_end) != HeaderLine().size()) return {};
  if (std::error_code error = ReadStart(fd, kJudgedPrefixSize, &prefix)) {
    return error;
  }
  *looks = LooksEncodedUnderOtherSeed(prefix);
  return {};
}

}  // namespace vorlex
