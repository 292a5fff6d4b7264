#include "text/other_seed.h"

#include <cmath>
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

bool IsPrintable(unsigned char c) {
  return c >= kFirstPrintable && c <= kLastPrintable;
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
  size_t printable = 0;
  for (unsigned char c : prefix.substr(HeaderLine().size() + line_end)) {
    if (!IsPrintable(c)) continue;
    ++counts[c - kFirstPrintable];
    ++printable;
  }
  if (printable < kFewestJudgedBytes) return false;
  const double expected = static_cast<double>(printable) / kPrintables;
  double chi_square = 0;
  for (size_t count : counts) {
    const double off = static_cast<double>(count) - expected;
    chi_square += off * off / expected;
  }
  const double degrees = kPrintables - 1;
  return (chi_square - degrees) / std::sqrt(2 * degrees) <=
         kEvenSpreadDeviations;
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
