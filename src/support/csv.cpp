/*
 * Reads one record per call from a text that must outlive the reader, moving pos_ forward and
 * counting lines in line_ for the error texts. next() relies on readRecord(), which skips blank
 * lines, gathers fields up to a line end and then checks their number. The end of the text or a
 * malformed record sets done_, and nothing is read after that.
 */
#include "support/csv.h"

#include <fmt/format.h>

namespace orvo {

bool CsvReader::fail(std::string message) {
  done_ = true;
  error_ = std::move(message);
  return false;
}

// Also true at the end of the text, so text_[pos_] may be read once this is false. A CR with no LF
// after it is ordinary data.
bool CsvReader::atLineEnd() const {
  if (pos_ >= text_.size()) return true;
  if (text_[pos_] == '\n') return true;
  return text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n';
}

void CsvReader::skipLineEnd() {
  if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '\n') {
    ++pos_;
    ++line_;
  }
}

bool CsvReader::next(std::vector<std::string>& fields) {
  if (readRecord(fields)) return true;
  // Drops the fields a malformed record had gathered before it failed.
  fields.clear();
  return false;
}

bool CsvReader::readRecord(std::vector<std::string>& fields) {
  fields.clear();
  if (done_) return false;
  while (pos_ < text_.size() && atLineEnd()) skipLineEnd();
  if (pos_ >= text_.size()) {
    done_ = true;
    return false;
  }

  // Kept because line_ moves on with line breaks inside quotes and with the record's own end.
  const std::size_t recordLine = line_;
  for (;;) {
    std::string& field = fields.emplace_back();
    if (pos_ < text_.size() && text_[pos_] == '"') {
      const std::size_t openLine = line_;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) {
          return fail(fmt::format("line {}: quoted field is not closed", openLine));
        }
        const char c = text_[pos_];
        if (c == '"') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            field.push_back('"');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
          // A CRLF inside quotes is a line break of the value, kept as LF.
          field.push_back('\n');
          pos_ += 2;
          ++line_;
          continue;
        }
        if (c == '\n') ++line_;
        field.push_back(c);
        ++pos_;
      }
      if (!atLineEnd() && text_[pos_] != ',') {
        return fail(fmt::format("line {}: unexpected character after a closing quote", line_));
      }
    } else {
      while (!atLineEnd() && text_[pos_] != ',') {
        if (text_[pos_] == '"') {
          return fail(fmt::format("line {}: quote inside an unquoted field", line_));
        }
        field.push_back(text_[pos_++]);
      }
    }
    // Tested after the field is added, so "a," gives two fields, the second empty.
    if (atLineEnd()) break;
    ++pos_;  // the comma
  }
  skipLineEnd();

  if (sameFieldCount_) {
    // Zero can mean "not yet known" because a record has at least one field.
    if (expectedFields_ == 0) {
      expectedFields_ = fields.size();
    } else if (fields.size() != expectedFields_) {
      return fail(fmt::format("line {}: {} fields where the first record has {}", recordLine,
                              fields.size(), expectedFields_));
    }
  }
  return true;
}

}  // namespace orvo
