// Conversion of the raw Nelva readings to dBm, by formula or by a lookup table loaded once
// at start-up and handed to the decoders from then on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace orvo {

// The numbers are those the start-up record "Initialize conversion N" shows.
enum class ConversionMethod { Table = 0, Algorithm = 1 };

// The method the LookupMethod configuration value selects: exactly "algorithm" (case
// matters) is the algorithm method, anything else the table method.
ConversionMethod conversionMethodFor(std::string_view lookupMethod);

struct LookupEntry {
  float voltage = 0;
  float dbm = 0;
};

// How raw readings become dBm. The table is sorted by voltage (equal voltages in file order)
// and empty under the algorithm method; the default is the table method with an empty table.
struct DbmConversion {
  ConversionMethod method = ConversionMethod::Table;
  std::vector<LookupEntry> table;
};

// The conversion of the method; for the table method, with the table of the comma-separated
// file at path (voltage, dBm per row; further columns ignored). Rows whose voltage or dBm is
// not a plain decimal number, including rows with a single field, are skipped, so a header row
// is fine; reading stops quietly at the first malformed row or at a row whose field count
// differs from the first row's. A table without a valid row is no error; a file that cannot be
// read is, and is logged too (the caller logs "Could not load lookup table file [...]" and ends
// the service). The algorithm method reads no file.
Expected<DbmConversion> loadDbmConversion(const std::string& path, ConversionMethod method);

// The rows of a lookup table file's text, as loadDbmConversion reads them, sorted by voltage.
std::vector<LookupEntry> parseLookupTable(std::string_view text);

// dBm of a raw reading: 10·log10(x / 60000000 / 0.53 · 1000) under the algorithm method
// (0 gives -Inf); under the table method the dBm of the last row whose voltage is at most x,
// the first row's below the table, 0 with an empty table.
float convertToDbm(float x, const DbmConversion& conversion);

}  // namespace orvo
