/*
 * Tests the JSON support along two paths. The reader tests parse a text, bind it to a struct
 * through a JsonReader and check both the fields and the reader's collected verdict. The parser
 * tests call the strict, first-value and lenient parsers and the pretty printer directly,
 * comparing dumps, error texts or unchanged input. Tests share no state; the reader tests for a
 * flat object go through one struct and two helpers.
 */
#include "support/json.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// The initial values are what a field must still hold after a missing, null or mistyped member.
// The optionals let a test tell an absent note from an empty one.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<Json> payload;
};

// Each call fills its field at once, and a failure stays in the reader without stopping later
// calls, so the reader is returned for its ok() and error(). "Name" is capitalised here while most
// texts say "name", which makes those reads depend on case folding.
JsonReader bindSample(const Json& doc, Sample& s) {
  JsonReader r(doc, "Sample");
  r.text("Name", s.name);
  r.integer("count", s.count);
  r.boolean("flag", s.flag);
  r.optionalText("note", s.note);
  r.raw("payload", s.payload);
  return r;
}

// The text must be valid JSON, because the parse result is dereferenced without a check. The
// parsed document is a temporary that ends with the binding statement, so afterwards the reader is
// asked only for its verdict.
Sample read(std::string_view text, bool expectOk) {
  Sample s;
  const JsonReader r = bindSample(*parseJson(text).value, s);
  EXPECT_EQ(r.ok(), expectOk) << text << " " << r.error();
  return s;
}

TEST(JsonReader, KeysMatchWithoutCaseAndExactWins) {
  EXPECT_EQ(read(R"({"name":"a","COUNT":2,"Flag":true,"extra":[1]})", true).count, 2);
  EXPECT_EQ(read(R"({"name":"a"})", true).name, "a");
  // Both member orders are tried, so the exact spelling has to win by match and not by coming
  // first or last.
  EXPECT_EQ(read(R"({"Name":"exact","NAME":"folded"})", true).name, "exact");
  EXPECT_EQ(read(R"({"NAME":"folded","Name":"exact"})", true).name, "exact");
}

TEST(JsonReader, MissingAndNullLeaveFieldsEmpty) {
  const Sample s = read(R"({"name":null,"note":null,"payload":null})", true);
  EXPECT_EQ(s.name, "");
  EXPECT_FALSE(s.note);
  EXPECT_FALSE(s.payload);
  EXPECT_EQ(read(R"({"note":""})", true).note, std::optional<std::string>(""));
}

TEST(JsonReader, WrongTypeEmptiesOnlyThatFieldAndFailsTheRead) {
  // The string "7" is not converted, so count stays 0, while the members on either side of it are
  // still read.
  const Sample s = read(R"({"name":"kept","count":"7","flag":true})", false);
  EXPECT_EQ(s.name, "kept");
  EXPECT_EQ(s.count, 0);
  EXPECT_TRUE(s.flag);
  // Bound by hand because read() returns only the struct, and the error has to name the offending
  // key.
  Sample t;
  const JsonReader r = bindSample(*parseJson(R"({"flag":"yes"})").value, t);
  EXPECT_NE(r.error().find("flag"), std::string::npos);
  // A document that is not an object at all fails as a whole.
  read("[1,2]", false);
  // A null document passes like an object with no members, unlike the array above.
  read("null", true);
}

TEST(JsonReader, IntegersOnlyFromIntegerLiteralsThatFit) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // The form of the literal decides, not its value: 1.0 and 1e3 are whole numbers yet refused.
  // 9223372036854775808 is one past INT64_MAX and must fail instead of wrapping or being clamped.
  for (const Case& c : {Case{"5", true, 5}, Case{"-9223372036854775808", true, INT64_MIN},
                        Case{"9223372036854775807", true, INT64_MAX},
                        Case{"9223372036854775808", false, 0}, Case{"1.0", false, 0},
                        Case{"1e3", false, 0}, Case{"\"5\"", false, 0}, Case{"true", false, 0}}) {
    const Sample s = read(std::string(R"({"count":)") + c.text + "}", c.ok);
    EXPECT_EQ(s.count, c.value) << c.text;
  }
}

TEST(JsonReader, RawPayloadKeepsTheValue) {
  const Sample s = read(R"({"payload":{"list":[1,"a"],"count":2}})", true);
  ASSERT_TRUE(s.payload);
  EXPECT_EQ(s.payload->dump(), R"({"list":[1,"a"],"count":2})");
}

TEST(JsonReader, ListElementsOfTheWrongKindStayEmpty) {
  struct Item {
    std::string id;
  };
  std::vector<Item> items;
  const Json doc = *parseJson(R"({"items":[{"id":"a"},3,{"id":"c"}]})").value;
  JsonReader r(doc, "Doc");
  // The 3 is no object, yet it still takes up index 1 as a default Item, so "c" stays at index 2.
  // The mismatch also fails the outer reader.
  r.list("items", items, [](JsonReader& in, Item& it) { in.text("id", it.id); });
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[1].id, "");
  EXPECT_EQ(items[2].id, "c");
}

TEST(ParseJson, WholeTextMustBeOneValue) {
  EXPECT_TRUE(parseJson(" {\"a\":1} \n").value);
  EXPECT_FALSE(parseJson("{\"a\":1} x").value);
  EXPECT_FALSE(parseJson("").value);
  EXPECT_FALSE(parseJson("{").error.empty());
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedUnparsed) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, '[', ']')).value);
  // With a limit of 256, 257 levels are refused. The unclosed runs must report the depth error
  // too, not a missing bracket, so the depth check has to come first.
  for (const std::string& text :
       {nested(kMaxJsonDepth + 1, '[', ']'), std::string(200000, '['), std::string(200000, '{'),
        "[" + nested(kMaxJsonDepth, '[', ']') + "]"}) {
    for (const JsonParse& parsed : {parseJson(text), parseFirstJson(text)}) {
      EXPECT_FALSE(parsed.value);
      EXPECT_EQ(parsed.error, "json: nesting deeper than 256 levels");
    }
  }
  // Brackets within strings are text, not nesting.
  EXPECT_TRUE(parseJson("[\"" + std::string(1000, '[') + "\\\"\"]").value);
}

// The length 9 is passed explicitly because a plain literal would end at its first NUL and leave
// just "7".
TEST(ParseJson, ANulByteIsNoEndOfText) {
  // Found by fuzzing: the JSON library stopped at the NUL and took "7" for the whole text, and
  // the re-indenter then walked into closing brackets it had never opened.
  const std::string text("7\0\0\"x\"1}]", 9);
  EXPECT_FALSE(parseJson(text).value);
  EXPECT_EQ(jsonPrettyPrint(text), text);
  EXPECT_TRUE(parseJson("\"\\u0000\"").value);
}

TEST(JsonPrettyPrint, ReindentsWithTabsAndKeepsTokens) {
  EXPECT_EQ(jsonPrettyPrint(R"({"a":1})"), "{\n\t\"a\": 1\n}");
  // 1.50 keeps its final zero, so tokens are copied as written, and empty containers stay on one
  // line. The string holding a quote, comma, colon and brace checks that punctuation inside
  // strings triggers no layout.
  EXPECT_EQ(jsonPrettyPrint(R"( {"a" : [1.50, {}, [], "x\"y,:{"], "b":{"c":null}} )"),
            "{\n\t\"a\": [\n\t\t1.50,\n\t\t{},\n\t\t[],\n\t\t\"x\\\"y,:{\"\n\t],\n"
            "\t\"b\": {\n\t\t\"c\": null\n\t}\n}");
  EXPECT_EQ(jsonPrettyPrint("[ ]"), "[]");
  EXPECT_EQ(jsonPrettyPrint("\"\\u00e9\""), "\"\\u00e9\"");
  // Text that is not exactly one complete JSON value comes back unchanged, even with just one
  // closing brace too many.
  for (const char* notJson : {"", "not json", "{\"a\":1", "{\"a\":1}}", "<html>"}) {
    EXPECT_EQ(jsonPrettyPrint(notJson), notJson);
  }
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

TEST(ParseFirstJson, ReadsOneValueAndIgnoresTheRest) {
  EXPECT_EQ(parseFirstJson(R"({"a":1} trailing {"b":2})").value->dump(), R"({"a":1})");
  EXPECT_EQ(parseFirstJson(" [1]\n").value->dump(), "[1]");
  EXPECT_FALSE(parseFirstJson("").value);
  EXPECT_FALSE(parseFirstJson("{\"a\":").value);
  EXPECT_FALSE(parseFirstJson("nope").value);
}

TEST(ParseFirstJsonLeniently, KeepsTheOutermostMembersAndMendsStrings) {
  struct Case {
    const char* what;
    std::string text;
    const char* read;  // dumped, or nullptr when it does not read
  };
  const Case cases[] = {
      {"members of every kind", R"({"a":1,"b":"x","c":null,"d":true,"e":1.5} trailing)",
       R"({"a":1,"b":"x","c":null,"d":true,"e":1.5})"},
      {"nested containers kept empty", R"({"a":{"b":[1,{"c":2}]},"d":[[3]],"e":4})",
       R"({"a":{},"d":[],"e":4})"},
      {"a list keeps no element", "[1,{\"a\":2}]", "[]"},
      {"the last of a name wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"nesting deeper than any limit",
       "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"b\":1}",
       R"({"a":[],"b":1})"},
      {"bytes that are no UTF-8", "{\"a\":\"C\xf4te \xe2\x82\",\"\xff\":1}",
       "{\"a\":\"C\uFFFDte \uFFFD\uFFFD\",\"\uFFFD\":1}"},
      {"UTF-8 kept", "{\"a\":\"C\xc3\xb4te \xf0\x9f\x98\x80\"}",
       "{\"a\":\"C\xc3\xb4te \xf0\x9f\x98\x80\"}"},
      {"surrogates alone", R"({"a":"\ud800","b":"\udfff","c":"\ud800\ud800","d":"\ud800x"})",
       "{\"a\":\"\uFFFD\",\"b\":\"\uFFFD\",\"c\":\"\uFFFD\uFFFD\",\"d\":\"\uFFFDx\"}"},
      {"surrogates in pairs", R"({"a":"\ud83d\ude00"})", "{\"a\":\"\xf0\x9f\x98\x80\"}"},
      {"control characters", std::string("{\"a\":\"\t\n\0\x1f\"}", 12),
       R"({"a":"\t\n\u0000\u001f"})"},
      {"escapes kept", R"({"a":"\"\\\/\u0041"})", R"({"a":"\"\\/A"})"},
      {"empty", "", nullptr},
      {"cut short", R"({"a":"b)", nullptr},
      {"a bad escape", R"({"a":"\x"})", nullptr},
      {"a control character outside a string", "{\x01}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JsonParse parsed = parseFirstJsonLeniently(c.text);
    // Must be an ASSERT, since the dump below dereferences the value. It ends the whole test at
    // the first mismatch, and the trace names the case.
    ASSERT_EQ(parsed.value.has_value(), c.read != nullptr) << parsed.error;
    if (c.read != nullptr) {
      EXPECT_EQ(parsed.value->dump(), c.read);
    } else {
      EXPECT_FALSE(parsed.error.empty());
    }
  }
}

}  // namespace
}  // namespace orvo
