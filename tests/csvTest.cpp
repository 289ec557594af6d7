/*
 * Runs CsvReader over short texts and compares the records it returns and the error it ends with.
 * The helper readAll drains a reader into a Read, which the table-driven tests check against
 * expected values for well-formed and malformed text. The first record fixes the field count
 * unless the caller turns that off. The last test feeds random text and checks properties instead
 * of exact output.
 */
#include "support/csv.h"

#include <gtest/gtest.h>

#include <random>

namespace orvo {
namespace {

using Records = std::vector<std::vector<std::string>>;

struct Read {
  Records records;
  std::string error;
};

// Both the end of the text and a bad record make next return false; an empty error tells the first
// from the second.
Read readAll(std::string_view text, bool sameFieldCount = true) {
  CsvReader reader(text, sameFieldCount);
  Read r;
  std::vector<std::string> fields;
  while (reader.next(fields)) r.records.push_back(fields);
  r.error = reader.error();
  EXPECT_FALSE(reader.next(fields)) << "a reader that stopped must stay stopped";
  return r;
}

TEST(Csv, wellFormedText) {
  struct Case {
    const char* name;
    const char* text;
    Records records;
  };
  // A line holding just "" is a record with one empty field, whereas a blank line is no record.
  // CRLF inside quotes comes back as a plain line feed.
  const Case cases[] = {
      {"empty", "", {}},
      {"no final line break", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"blank lines skipped", "\n\r\na,b\n\n\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"empty fields", ",\n1,\n", {{"", ""}, {"1", ""}}},
      {"blanks are kept", " 1 , 2\n", {{" 1 ", " 2"}}},
      {"quoted comma and quote", "\"1,5\",\"say \"\"hi\"\"\"\n", {{"1,5", "say \"hi\""}}},
      {"quoted line break", "\"a\r\nb\",\"c\nd\"\n", {{"a\nb", "c\nd"}}},
      {"quoted empty field", "\"\"\n", {{""}}},
      {"lone CR is data", "a\rb,c\n", {{"a\rb", "c"}}},
  };
  for (const auto& c : cases) {
    const Read r = readAll(c.text);
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(r.error, "") << c.name;
  }
}

// Reading stops at the first bad record; what came before it stands.
TEST(Csv, stopsAtTheFirstMalformedRecord) {
  struct Case {
    const char* name;
    const char* text;
    Records records;
    const char* error;
  };
  const Case cases[] = {
      {"field count differs from the first record",
       "1,2\n3,4\n5,6,7\n8,9\n",
       {{"1", "2"}, {"3", "4"}},
       "line 3: 3 fields where the first record has 2"},
      {"fewer fields", "1,2\n3\n", {{"1", "2"}}, "line 2: 1 fields where the first record has 2"},
      {"quote inside an unquoted field",
       "1,2\n3,4\"\n5,6\n",
       {{"1", "2"}},
       "line 2: quote inside an unquoted field"},
      {"text after a closing quote",
       "1,2\n\"3\"x,4\n",
       {{"1", "2"}},
       "line 2: unexpected character after a closing quote"},
      {"quote never closed",
       "1,2\n\"3,4\n5,6\n",
       {{"1", "2"}},
       "line 2: quoted field is not closed"},
  };
  for (const auto& c : cases) {
    const Read r = readAll(c.text);
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(Csv, raggedRecordsWhenCountIsFree) {
  const Read r = readAll("1,2\n3\n4,5,6\n", false);
  EXPECT_EQ(r.records, (Records{{"1", "2"}, {"3"}, {"4", "5", "6"}}));
  EXPECT_EQ(r.error, "");
}

// Whatever the text, reading ends, and a record is only ever returned whole.
TEST(Csv, randomTextNeverCrashes) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(11);
  // Mostly special characters, so quotes, commas and line breaks often meet in odd orders.
  const std::string_view alphabet = ",\"\r\n1a ";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text.push_back(alphabet[pick(rng)]);
    CsvReader reader(text);
    std::vector<std::string> fields;
    std::size_t first = 0;
    int records = 0;
    while (reader.next(fields)) {
      // A text has at most 40 characters, so more than 41 records would mean the reader returns
      // records without moving on.
      ASSERT_LE(++records, 41) << text;
      if (first == 0) first = fields.size();
      ASSERT_EQ(fields.size(), first) << text;
    }
    // When next returns false it must leave no fields behind, so a caller cannot mistake half a
    // record for a whole one.
    ASSERT_TRUE(fields.empty());
  }
}

}  // namespace
}  // namespace orvo
