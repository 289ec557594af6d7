// Comma-separated values as RFC 4180 describes them: fields separated by commas, records by
// LF or CRLF, fields optionally enclosed in double quotes (a quote inside written twice;
// commas and line breaks allowed inside). Blank lines are skipped. No comment syntax, no
// trimming of blanks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo {

class CsvReader {
 public:
  // With sameFieldCount, every record must have as many fields as the first one; a record
  // that does not is treated like a malformed one.
  explicit CsvReader(std::string_view text, bool sameFieldCount = true)
      : text_(text), sameFieldCount_(sameFieldCount) {}

  // Reads the next record into fields. Returns false at the end of the text and at the
  // first malformed record; error() then says which (empty at a clean end). Once false,
  // always false.
  bool next(std::vector<std::string>& fields);
  const std::string& error() const { return error_; }

 private:
  bool readRecord(std::vector<std::string>& fields);
  bool fail(std::string message);
  bool atLineEnd() const;
  void skipLineEnd();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  bool sameFieldCount_;
  bool done_ = false;
  std::size_t expectedFields_ = 0;
  std::string error_;
};

}  // namespace orvo
