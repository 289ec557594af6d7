/*
 * Turns raw readings into dBm, by a formula or by a step lookup in a table. loadDbmConversion()
 * builds the conversion and reads a file only for the table method; convertToDbm() then works from
 * it without changing it. parseLookupTable() sorts the rows by voltage, and convertToDbm() relies
 * on that order to stop at the first row above the reading.
 */
#include "decoding/conversion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/logger.h"
#include "support/csv.h"
#include "support/file.h"

namespace orvo {

namespace {

// A decimal number with optional sign, fraction and exponent, and nothing around it: no
// blanks, no hexadecimal, no inf or nan.
bool isDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Parsed straight to single precision. A value too large for a float is not a number; one
// too small for it reads as zero, which is its single-precision value.
std::optional<float> parseNumber(std::string_view s) {
  if (!isDecimalNumber(s)) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus.
  if (s[0] == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  float v = 0;
  const auto res = std::from_chars(s.data(), end, v);
  if (res.ec == std::errc() && res.ptr == end) return v;
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // The error does not tell too large from too small, so the text is read again as a double: 1e-50
  // is below 1 and narrows to zero, 1e50 is not and is refused.
  double wide = 0;
  const auto again = std::from_chars(s.data(), end, wide);
  const bool negative = s[0] == '-';
  if (again.ec == std::errc() && std::fabs(wide) < 1.0) return static_cast<float>(wide);
  // Out of range for a double too, the exponent's sign decides: 1e-400 is zero, 1e400 is no
  // number. The character after the e exists because isDecimalNumber() demanded a digit behind it.
  const bool tiny = again.ec == std::errc::result_out_of_range &&
                    s.find_first_of("eE") != std::string_view::npos &&
                    s[s.find_first_of("eE") + 1] == '-';
  if (tiny) return negative ? -0.0f : 0.0f;
  return std::nullopt;
}

}  // namespace

ConversionMethod conversionMethodFor(std::string_view lookupMethod) {
  return lookupMethod == "algorithm" ? ConversionMethod::Algorithm : ConversionMethod::Table;
}

Expected<DbmConversion> loadDbmConversion(const std::string& path, ConversionMethod method) {
  Log().info("Initialize conversion {}", static_cast<int>(method));
  if (method == ConversionMethod::Algorithm) return DbmConversion{method, {}};

  const FileRead file = readWholeFile(path);
  if (!file.content) {
    Log().error("Could not read lookup file from [{}]. {}", path, file.error);
    return Unexpected(file.error);
  }
  return DbmConversion{method, parseLookupTable(*file.content)};
}

std::vector<LookupEntry> parseLookupTable(std::string_view text) {
  std::vector<LookupEntry> table;
  CsvReader reader(text);
  std::vector<std::string> fields;
  while (reader.next(fields)) {
    if (fields.size() < 2) continue;  // a voltage without a dBm value says nothing
    const auto voltage = parseNumber(fields[0]);
    const auto dbm = parseNumber(fields[1]);
    if (!voltage || !dbm) continue;
    table.push_back({*voltage, *dbm});
  }
  // Stable, so that among equal voltages the last row of the file stays last, which is the one
  // convertToDbm() settles on.
  std::stable_sort(table.begin(), table.end(), [](const LookupEntry& a, const LookupEntry& b) {
    return a.voltage < b.voltage;
  });
  return table;
}

float convertToDbm(float x, const DbmConversion& conversion) {
  if (conversion.method == ConversionMethod::Algorithm) {
    // A reading of 31800 brings the logarithm's argument to 1 and so gives 0 dBm; ten times that
    // gives 10 dBm. A negative reading gives NaN.
    return static_cast<float>(10 * std::log10(static_cast<double>(x) / 60000000 / 0.53 * 1000));
  }
  const std::vector<LookupEntry>& table = conversion.table;
  if (table.empty()) return 0;
  // There is no interpolation. With rows (1, -90), (2, -80) and (3, -70), a reading of 2.5 stops
  // at the third row and returns -80, while 0.5 stops at the first and keeps this starting value,
  // -90.
  float dbm = table.front().dbm;
  for (const LookupEntry& row : table) {
    if (row.voltage > x) break;
    dbm = row.dbm;
  }
  return dbm;
}

}  // namespace orvo
