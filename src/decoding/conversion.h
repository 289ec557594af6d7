// Conversion of the raw Nelva readings to dBm, by formula or by a lookup table loaded once
// at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// 1 is the algorithm method; every other value is the table method.
using ConversionMethod = int;
inline constexpr ConversionMethod kTableMethod = 0;
inline constexpr ConversionMethod kAlgorithmMethod = 1;

// The method the LookupMethod configuration value selects: exactly "algorithm" (case
// matters) is the algorithm method, anything else the table method.
ConversionMethod conversionMethodFor(std::string_view lookupMethod);

struct LookupEntry {
  float voltage = 0;
  float dbm = 0;
};

// Conversion state: written only by InitConversion during start-up, read by every decoder
// afterwards without locking. lookupTable is sorted by voltage (equal voltages in file
// order) and empty under the algorithm method.
extern ConversionMethod conversionMethod;
extern std::vector<LookupEntry> lookupTable;

// Sets the method and, for the table method, loads the table from the comma-separated file
// at path (voltage, dBm per row; further columns ignored). Rows whose voltage or dBm is not
// a plain decimal number, including rows with a single field, are skipped, so a header row
// is fine; reading stops quietly at the first malformed row or at a row whose field count
// differs from the first row's. Returns nothing on success, also for a table without a valid
// row, or the error text when the file cannot be read (that error is logged too; the caller
// logs "Could not load lookup table file [...]" and ends the service).
std::optional<std::string> InitConversion(const std::string& path, ConversionMethod method);

// The rows of a lookup table file's text, as InitConversion reads them, sorted by voltage.
std::vector<LookupEntry> parseLookupTable(std::string_view text);

// dBm of a raw reading: 10·log10(x / 60000000 / 0.53 · 1000) under the algorithm method
// (0 gives -Inf); under the table method the dBm of the last row whose voltage is at most x,
// the first row's below the table, 0 with an empty table.
float ConvertTodBm(float x);

}  // namespace orvo
