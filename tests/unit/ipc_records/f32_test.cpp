/*
 * Tests writing a float as its shortest decimal text and reading JSON numbers back as floats. The
 * writer is held against fixed examples and then against two separate sources of shortest digits,
 * a brute-force search and numpy. Either source yields a Shortest, which lay_out turns into the
 * expected text, so digits and layout are both compared. sample_floats supplies the values for
 * both comparisons. The reader is tested on the direct and the buffered path with the same tables.
 */
#include "libzandorix/ipc/records/f32.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "records_python.hpp"
#include "records_test_util.hpp"

namespace {

using namespace records_test;
using libzandorix::ipc::format_f32;
using libzandorix::ipc::kMaxF32Chars;

std::string fmt(float v) {
  char buf[kMaxF32Chars];
  // The text's length comes from the return value, so no terminator is needed in a buffer of
  // exactly kMaxF32Chars.
  std::size_t n = format_f32(v, buf);
  return std::string(buf, n);
}

// Rounds to the closest float: 123456789 becomes 123456792, as floats of that size are 8 apart.
// Its shortest digits are 12345679, hence 123456790.0 in the table.
float nearest(double d) { return static_cast<float>(d); }

TEST(F32WriterTest, Examples_LaidOutByThePointPosition) {
  struct Row {
    float value;
    const char* text;
  };
  // Up to 13 digits before the point are written out, so 9999999000000.0 stays plain while 1e13
  // switches to an exponent. On the small side 0.0000012345678 is still plain and 1e-7 is not.
  // Zero keeps its sign, and NaN and the infinities become null.
  for (const Row& row : {
           Row{1.0f, "1.0"},
           Row{-2.0f, "-2.0"},
           Row{1.5f, "1.5"},
           Row{nearest(0.1), "0.1"},
           Row{1920.0f, "1920.0"},
           Row{640.5f, "640.5"},
           Row{nearest(123456789), "123456790.0"},
           Row{nearest(1e12), "1000000000000.0"},
           Row{nearest(9999999e6), "9999999000000.0"},
           Row{nearest(1e13), "1e13"},
           Row{nearest(12345678901234.0), "1.2345679e13"},
           Row{nearest(1.5e13), "1.5e13"},
           Row{nearest(1234567.9e6), "1234568000000.0"},
           Row{nearest(0.00001), "0.00001"},
           Row{nearest(0.000012345), "0.000012345"},
           Row{nearest(-0.0000012345678), "-0.0000012345678"},
           Row{nearest(0.0000001), "1e-7"},
           Row{nearest(0.00000015), "1.5e-7"},
           Row{FLT_MAX, "3.4028235e38"},
           Row{-FLT_MAX, "-3.4028235e38"},
           Row{std::numeric_limits<float>::denorm_min(), "1e-45"},
           Row{FLT_MIN, "1.1754944e-38"},
           Row{0.0f, "0.0"},
           Row{-0.0f, "-0.0"},
           Row{std::numeric_limits<float>::quiet_NaN(), "null"},
           Row{std::numeric_limits<float>::infinity(), "null"},
           Row{-std::numeric_limits<float>::infinity(), "null"},
           Row{16777216.0f, "16777216.0"},
           Row{nearest(0.3), "0.3"},
           Row{nearest(2.5e-5), "0.000025"},
       }) {
    EXPECT_EQ(fmt(row.value), row.text) << std::hexfloat << row.value;
  }
}

// The shortest digits by brute force: for each length, the nearest decimal of
// that length (glibc's printf rounds the exact value, ties to even) and its
// neighbour on the other side of the value; the first that reads back as the
// same float. Returns the digits (no trailing zeros) and the scientific exponent.
struct Shortest {
  std::string digits;
  // Power of ten of the first digit: 640.5 has digits 6405 and exponent 2.
  int exp10 = 0;
};

// Strips trailing zeros and moves the exponent to the first digit: 1200 x 10^3 becomes digits 12
// with exponent 5 + 2 - 1 = 6. Zero is kept out of the loop, as it would divide by ten for ever.
Shortest normalise(unsigned long long m, int e) {
  // value m x 10^e
  while (m != 0 && m % 10 == 0) {
    m /= 10;
    ++e;
  }
  std::string d = std::to_string(m);
  return {d, e + static_cast<int>(d.size()) - 1};
}

bool reads_back(unsigned long long m, int e, float f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lluE%d", m, e);
  // strtof rounds the decimal straight to float; going through double could round twice and give a
  // different answer.
  return std::strtof(buf, nullptr) == f;
}

// Expects a finite value that is not negative. Nine significant digits are enough to identify any
// float, so the search ends there. For 640.5, three digits give 640 and then the neighbour 641,
// neither of which reads back; four digits give 6405 x 10^-1, which does.
Shortest brute_force_shortest(float f) {
  for (int n = 1; n <= 9; ++n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, static_cast<double>(f));
    std::string s(buf);
    std::size_t epos = s.find('e');
    std::string mant = s.substr(0, epos);
    mant.erase(std::remove(mant.begin(), mant.end(), '.'), mant.end());
    int exp10 = std::atoi(s.c_str() + epos + 1);
    unsigned long long m = std::stoull(mant);
    // The mantissa is taken as a whole number of n digits, so the exponent drops by the n - 1
    // digits that stood after the point.
    int e = exp10 - (n - 1);
    if (reads_back(m, e, f)) return normalise(m, e);
    // At a power of two the floats below lie closer together than those above. The nearest decimal
    // may then miss on the narrow side while the one on the other side still reads back.
    double near = std::strtod(buf, nullptr);
    unsigned long long other = m;
    int oe = e;
    unsigned long long low = 1;
    for (int i = 1; i < n; ++i) low *= 10;
    if (near < f) {
      other = m + 1;
    } else {
      other = m - 1;
      // Stepping below the smallest n-digit number loses a digit, so one is added: 100 goes to 99,
      // then to 999 with the exponent one lower, which is 99.9.
      if (other < low) {
        other = other * 10 + 9;
        --oe;
      }
    }
    if (reads_back(other, oe, f)) return normalise(other, oe);
  }
  ADD_FAILURE() << "no shortest form found for " << std::hexfloat << f;
  return {};
}

// The layout rule applied to oracle digits.
std::string lay_out(bool negative, const Shortest& s) {
  const int n = static_cast<int>(s.digits.size());
  // p is the number of digits before the decimal point, zero or negative for values below 0.1 or
  // 1; e below is the power of ten of the last digit.
  const int p = s.exp10 + 1;
  const int e = p - n;
  std::string out = negative ? "-" : "";
  // Whole numbers are filled with zeros: 1920 has digits 192, p = 4 and e = 1, giving 192, one
  // zero and ".0".
  if (e >= 0 && p <= 13) return out + s.digits + std::string(e, '0') + ".0";
  // The point falls inside the digits: 6405 with p = 3 gives 640.5.
  if (p >= 1 && p <= 13) return out + s.digits.substr(0, p) + "." + s.digits.substr(p);
  // Leading zeros follow the point: 0.00001 has p = -4, so four zeros stand before the 1.
  if (p >= -5 && p <= 0) return out + "0." + std::string(-p, '0') + s.digits;
  // A single digit takes no point, so 1e13 and not 1.0e13.
  if (n == 1) return out + s.digits + "e" + std::to_string(p - 1);
  return out + s.digits.substr(0, 1) + "." + s.digits.substr(1) + "e" + std::to_string(p - 1);
}

std::vector<float> sample_floats(std::size_t random_count) {
  std::vector<float> out;
  // A fixed seed gives the same samples on every run.
  std::mt19937 rng(20240517);
  for (std::size_t i = 0; i < random_count; ++i) {
    // Random bits rather than random values spread the samples over all exponents. NaN, infinities
    // and zeros are dropped, so fewer than random_count may remain.
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f) && f != 0) out.push_back(f);
  }
  // Edges: powers of two and ten, their neighbours, subnormals, the extremes.
  for (int k = -149; k <= 127; ++k) {
    // Starts at 2^-149, the smallest subnormal. Its neighbour towards zero is zero itself, so the
    // samples do contain 0.
    float p = std::ldexp(1.0f, k);
    out.push_back(p);
    out.push_back(std::nextafter(p, 0.0f));
    out.push_back(std::nextafter(p, INFINITY));
  }
  for (int k = -45; k <= 38; ++k) {
    float p = nearest(std::pow(10.0, k));
    if (p == 0 || !std::isfinite(p)) continue;
    out.push_back(p);
    out.push_back(std::nextafter(p, 0.0f));
    out.push_back(std::nextafter(p, INFINITY));
  }
  // Bit patterns 1 to 1999 are the smallest positive subnormals, which carry few significant bits.
  for (std::uint32_t b = 1; b < 2000; ++b) out.push_back(std::bit_cast<float>(b));
  out.push_back(FLT_MAX);
  out.push_back(std::nextafter(FLT_MAX, 0.0f));
  return out;
}

TEST(F32WriterTest, RandomBitPatterns_MatchBruteForceShortestDigits) {
  for (float f : sample_floats(100000)) {
    std::string got = fmt(f);
    ASSERT_LE(got.size(), kMaxF32Chars);
    // Checked before the exact text, so a wrong value is told apart from text that is merely
    // longer or laid out differently.
    ASSERT_EQ(std::strtof(got.c_str(), nullptr), f) << got;
    // The sign is passed separately, because the search works on magnitudes only.
    std::string want = lay_out(std::signbit(f), brute_force_shortest(std::fabs(f)));
    ASSERT_EQ(got, want) << std::hexfloat << f;
  }
}

// A second source of digits, independent of the search above. The test is skipped, not failed,
// where Python or numpy is absent.
TEST(F32WriterTest, RandomBitPatterns_MatchNumpyShortestDigits) {
  if (!python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  std::vector<float> floats = sample_floats(20000);
  std::ostringstream in;
  // Sent as bit patterns, so no decimal conversion can alter the value on its way to Python.
  for (float f : floats) in << std::bit_cast<std::uint32_t>(f) << "\n";
  auto out = run_python(
      "import sys, struct\n"
      "import numpy as np\n"
      "for line in sys.stdin:\n"
      "    b = int(line)\n"
      "    x = np.frombuffer(struct.pack('<I', b), dtype=np.float32)[0]\n"
      "    print(np.format_float_scientific(x, unique=True, trim='-'))\n",
      in.str());
  if (!out) GTEST_SKIP() << "numpy is not available to /usr/bin/python3";
  std::istringstream lines(*out);
  std::string line;
  for (float f : floats) {
    // The script prints one line for each input line in the same order, so missing output fails
    // here.
    ASSERT_TRUE(std::getline(lines, line));
    // numpy: "-1.2345e+08" or "1e-07"
    bool negative = line[0] == '-';
    std::string body = negative ? line.substr(1) : line;
    std::size_t epos = body.find('e');
    std::string mant = body.substr(0, epos);
    mant.erase(std::remove(mant.begin(), mant.end(), '.'), mant.end());
    // "-1.2345e+08" gives digits 12345 and exponent 8, laid out as -123450000.0.
    Shortest s{mant, std::atoi(body.c_str() + epos + 1)};
    ASSERT_EQ(fmt(f), lay_out(negative, s)) << "numpy: " << line;
  }
}

TEST(F32ReaderTest, Numbers_RoundedToTheNearestFloat) {
  const Codec<float> codec{libzandorix::ipc::parse_f32,
                           [](json::Value&& v) { return libzandorix::ipc::content_to_f32(v); }};
  float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* doc;
    float want;
  };
  // 1152921573326323713 is 2^60 + 2^36 + 1, just past the midpoint of two floats, so it rounds up.
  // A double would lose the final 1, leaving a tie that rounds down to 2^60. 16777217 and 16777219
  // are true ties and go to the even neighbour. Values past the float range become infinity.
  for (const Row& row : {
           Row{"1", 1.0f},
           Row{"-2", -2.0f},
           Row{"0.1", nearest(0.1)},
           Row{"16777217", 16777216.0f},
           Row{"16777219", 16777220.0f},
           // Straight from the integer, not through a double first.
           Row{"1152921573326323713", std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37)},
           Row{"-1152921573326323713", -(std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37))},
           Row{"18446744073709551615", std::ldexp(1.0f, 64)},
           Row{"1e39", inf},
           Row{"-1e39", -inf},
           Row{"3.4028235677973366e38", inf},
           Row{"3.4028235677973362e38", FLT_MAX},
           Row{"99999999999999999999999", nearest(1e23)},
           Row{"1e-50", 0.0f},
       }) {
    SCOPED_TRACE(row.doc);
    for (auto r : {read_direct(codec, row.doc), read_buffered(codec, row.doc)}) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // Compares bits, so 1e-50 has to become positive zero; == would accept either sign.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*r), std::bit_cast<std::uint32_t>(row.want));
    }
  }
  // An integer cannot hold a negative zero, yet "-0" must keep its sign just as "-0.0" does.
  for (const char* doc : {"-0", "-0.0", "-1e-60"}) {
    for (auto r : {read_direct(codec, doc), read_buffered(codec, doc)}) {
      ASSERT_TRUE(r.has_value()) << doc;
      EXPECT_TRUE(std::signbit(*r) && *r == 0) << doc;
    }
  }
  // 1e400 is too large even for a double and is refused, whereas 1e39 above is read as infinity.
  // Quoted numbers are not converted.
  for (const char* doc : {"1e400", "-1e400", "\"1\"", "null", "true", "[1]", "{}"}) {
    EXPECT_FALSE(read_direct(codec, doc).has_value()) << doc;
    EXPECT_FALSE(read_buffered(codec, doc).has_value()) << doc;
  }
  auto e = read_direct(codec, "null");
  // Only part of each message is matched, so the wording around it may change.
  EXPECT_NE(e.error().message.find("expected f32"), std::string::npos);
  EXPECT_NE(read_direct(codec, "1e400").error().message.find("number out of range"),
            std::string::npos);
}

}  // namespace
