/*
 * Feeds YAML text to decodeYamlDocument and decodeYamlDocumentWith and checks either the Value
 * that comes back or the YamlParseException that is thrown. Tests of refused text mostly go
 * through rejectionOf, which turns the exception into an ordinary object whose kind, message and
 * position can be compared. Oversized inputs are built with repeat, sized so that one particular
 * bound trips and the others do not; a word in the message then tells which bound it was. The
 * rendering test alone decodes nothing and builds its failures through the factory functions.
 */
#include "platform/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/failure_of.hpp"

namespace quillane {
namespace {

// When decoding succeeds, ADD_FAILURE marks the test failed without stopping it, and the caller
// gets a placeholder OtherFailure with the message "none". Callers can therefore read fields
// without a null check. The kind alone cannot tell the placeholder from a bound being hit, but the
// test has already failed by then.
YamlParseException rejectionOf(const std::string& text) {
  const auto failure = test::failureOf<YamlParseException>([&] {
    const Value v = decodeYamlDocument(text);
    ADD_FAILURE() << "expected a failure, got " << v.dump();
  });
  return failure ? *failure : otherFailure("none");
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Both the type and the value of expected matter: an int literal, a std::uint64_t and a double ask
// for three different kinds of number.
struct ScalarCase {
  std::string written;  // the value as it follows "v: "
  Value expected;
};

TEST(YamlScalars, TypedByTheCoreSchemaUnlessQuoted) {
  const double inf = std::numeric_limits<double>::infinity();
  // Integers step through the types by size: up to 9223372036854775807 they are signed, up to
  // 18446744073709551615 unsigned, and beyond that, or below the signed minimum, floats. The 0o
  // and 0x forms follow the same rule: 0o17 is 1*8+7 = 15, while 0x1 followed by sixteen zeros is
  // 2^64 and becomes a float. Text that only resembles a number or a boolean, such as 0o8 or tRUE,
  // stays a string.
  const std::vector<ScalarCase> cases = {
      // null
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"~", nullptr},
      {"", nullptr},
      {"nULL", "nULL"},
      {"nil", "nil"},
      // booleans
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"No", "No"},
      {"on", "on"},
      {"off", "off"},
      {"y", "y"},
      // integers
      {"0", 0},
      {"-17", -17},
      {"+12", 12},
      {"0123", 123},
      {"0o17", 15},
      {"0x1F", 31},
      {"0xff", 255},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"100000000000000000000", 1e20},
      {"-9223372036854775809", -9223372036854775809.0},
      {"-18446744073709551616", -18446744073709551616.0},
      {"0x10000000000000000", 18446744073709551616.0},
      {"0o2000000000000000000000", 18446744073709551616.0},
      {"0x1fffffffffffffffff", 590295810358705651711.0},
      {"0o377777777777777777777777", 2361183241434822606847.0},
      {"0o8", "0o8"},
      {"0x", "0x"},
      {"0xg", "0xg"},
      {"-0o7", "-0o7"},
      {"0X1F", "0X1F"},
      {"0b1", "0b1"},
      {"1_000", "1_000"},
      {"1,000", "1,000"},
      // floats
      {"7.10", 7.1},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"+1.5e+2", 150.0},
      {"1e999", inf},
      {".inf", inf},
      {"-.Inf", -inf},
      {"+.INF", inf},
      {"7.10.3", "7.10.3"},
      {".", "."},
      {"1e", "1e"},
      {"e3", "e3"},
      {".e3", ".e3"},
      {"inf", "inf"},
      {".iNf", ".iNf"},
      {"-.nan", "-.nan"},
      {"1.5.", "1.5."},
      // other plain text
      {"hello world", "hello world"},
      {"ghc-7.10", "ghc-7.10"},
      // quoted and block scalars are strings whatever they hold
      {"'true'", "true"},
      {"\"123\"", "123"},
      {"'~'", "~"},
      {"''", ""},
      {"\"\"", ""},
      {"\"0x1F\"", "0x1F"},
      {"'7.10'", "7.10"},
      {"\"a\\tb\"", "a\tb"},
      {"|\n  123\n", "123\n"},
      {">\n  null\n", "null\n"},
      // tags: !!str and the non-specific ! make strings, others change nothing
      {"!!str 123", "123"},
      {"! 12", "12"},
      {"!!str", ""},
      {"!!int 12", 12},
  };
  // The block scalars in the table indent their content by two spaces so that it belongs to the
  // key v. The type is checked apart from the value so that "1." has to give a float and not
  // merely something equal to 1.
  for (const auto& c : cases) {
    const Value doc = decodeYamlDocument("v: " + c.written);
    const Value& got = doc.at("v");
    EXPECT_EQ(got.type(), c.expected.type()) << c.written << " gave " << got.dump();
    EXPECT_EQ(got, c.expected) << c.written << " gave " << got.dump();
  }
}

// NaN compares unequal to itself, so these spellings cannot sit in the table above and need isnan.
TEST(YamlScalars, NotANumberInEachCasing) {
  for (const char* written : {".nan", ".NaN", ".NAN"}) {
    const Value v = decodeYamlDocument(std::string("v: ") + written).at("v");
    ASSERT_TRUE(v.is_number_float()) << written;
    EXPECT_TRUE(std::isnan(v.get<double>())) << written;
  }
}

TEST(YamlScalars, LongPlainScalarsAreTypedWithoutTrouble) {
  // As a number, 200000 sevens lie far beyond the range of a double, so only the float type is
  // checked. One trailing x turns the same run into text, which is known only once the whole
  // scalar has been scanned.
  const std::string digits(200000, '7');
  EXPECT_TRUE(decodeYamlDocument("v: " + digits).at("v").is_number_float());
  const std::string text = digits + "x";
  EXPECT_EQ(decodeYamlDocument("v: " + text).at("v"), text);
}

TEST(YamlDocuments, ShapesKeysAndDuplicates) {
  EXPECT_EQ(decodeYamlDocument("- name: ghc\n  instructions:\n  - make\n- []\n- {}\n"),
            Value::parse(R"([{"name":"ghc","instructions":["make"]},[],{}])"));
  // Keys are the scalar's text, never typed.
  EXPECT_EQ(decodeYamlDocument("1: a\nnull: b\n'q': c\ntrue: d\n~: e\n"),
            Value::parse(R"({"1":"a","null":"b","q":"c","true":"d","~":"e"})"));
  // A repeated key is no error; the last value wins.
  EXPECT_EQ(decodeYamlDocument("a: 1\na: 2\n"), Value::parse(R"({"a":2})"));
  EXPECT_EQ(decodeYamlDocument("--- 5\n...\n"), Value(5));
  // An explicit but empty document is null, whereas text with no document at all is refused, as
  // NoDocumentOrTwoDocuments checks.
  EXPECT_EQ(decodeYamlDocument("---\n"), Value(nullptr));
}

TEST(YamlAliases, AreResolved) {
  EXPECT_EQ(decodeYamlDocument("a: &x [1, {b: 2}]\nc: *x\n"),
            Value::parse(R"({"a":[1,{"b":2}],"c":[1,{"b":2}]})"));
  // A scalar anchor may serve as a key, by its text.
  EXPECT_EQ(decodeYamlDocument("- &k 7.10\n- {*k : v}\n"), Value::parse(R"([7.1,{"7.10":"v"}])"));
  // A later anchor of the same name replaces the earlier one.
  EXPECT_EQ(decodeYamlDocument("- &a 1\n- *a\n- &a 2\n- *a\n"), Value::parse("[1,1,2,2]"));
  // Nested expansion keeps every level.
  const Value nested =
      decodeYamlDocument("a: &a [x, x, x]\nb: &b [*a, *a, *a]\nc: &c [*b, *b, *b]\n");
  // Each level multiplies by three, so c expands to 3*3*3 = 27 scalars. Looking at the last
  // element of the last element shows that later copies are as complete as the first.
  EXPECT_EQ(nested.at("c").size(), 3u);
  EXPECT_EQ(nested.at("c").at(2).at(2), Value::parse(R"(["x","x","x"])"));
}

TEST(YamlAliases, UnknownOrUnfinishedAnchors) {
  struct Case {
    std::string text;
    YamlFailureKind kind;
    std::string anchor;
  };
  // An anchor can be referred to only once its node is complete and only further down the text.
  // That makes a list containing itself an unknown alias, not a cycle. The last case does find its
  // anchor, but a list has no text to serve as a key, hence the different kind. The reported name
  // leaves out the * and &.
  const std::vector<Case> cases = {
      {"a: *nope\n", YamlFailureKind::UnknownAlias, "nope"},
      {"&self [*self]\n", YamlFailureKind::UnknownAlias, "self"},
      {"- *later\n- &later 1\n", YamlFailureKind::UnknownAlias, "later"},
      {"- &c [1]\n- {*c : 1}\n", YamlFailureKind::NonStringKeyAlias, "c"},
  };
  for (const auto& c : cases) {
    const YamlParseException e = rejectionOf(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text << " gave " << e.render();
    EXPECT_EQ(e.anchorName, c.anchor) << c.text;
  }
}

TEST(YamlAliases, NestedAliasBombIsRefused) {
  // Nine levels of nine references would expand to 9^9 nodes.
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // With the root, everything up to l5 comes to 672,604 nodes, l5 alone being 597,871. The bound
  // of 1,000,000 is therefore crossed while l6 is expanded, and the later levels only make the
  // point more drastic.
  for (int level = 1; level <= 9; ++level) {
    const std::string ref = "*l" + std::to_string(level - 1);
    // Eight references with a comma and one without give nine, with no trailing separator.
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
            repeat(ref + ", ", 8) + ref + "]\n";
  }
  const YamlParseException e = rejectionOf(text);
  EXPECT_EQ(e.kind, YamlFailureKind::OtherFailure) << e.render();
  EXPECT_NE(e.message.find("nodes"), std::string::npos) << e.message;
}

TEST(YamlAliases, RepeatedLongTextIsRefused) {
  // Few nodes, but a hundred copies of a megabyte.
  const std::string text =
      "s: &s " + std::string(1 << 20, 'x') + "\nl: [" + repeat("*s, ", 99) + "*s]\n";
  // There are only 103 nodes here, so the node bound cannot be what refuses the text; the message
  // must speak of bytes.
  const YamlParseException e = rejectionOf(text);
  EXPECT_EQ(e.kind, YamlFailureKind::OtherFailure) << e.render();
  EXPECT_NE(e.message.find("bytes"), std::string::npos) << e.message;
}

// The root mapping, a list of 1000 scalars under "a", 997 copies of it under
// "b" and `filler` scalars under "c": 1 + 1001 + (1 + 997 * 1001) + (1 +
// filler) nodes, which is the bound itself for 999 of them.
TEST(YamlAliases, TheNodeBoundIsExact) {
  // filler must be at least 1, because filler - 1 is unsigned and would wrap around at zero.
  const auto document = [](std::size_t filler) {
    return "a: &a [" + repeat("x, ", 999) + "x]\nb: [" + repeat("*a, ", 996) + "*a]\nc: [" +
           repeat("x, ", filler - 1) + "x]\n";
  };
  // The sizes in document() are worked out for this bound: 1 + 1001 + 997,998 + 1000 = 1,000,000
  // with 999 fillers. If the constant changes, compilation stops here until they are recomputed.
  static_assert(kYamlMaxNodes == 1'000'000);
  EXPECT_NO_THROW(decodeYamlDocument(document(999)));
  const YamlParseException e = rejectionOf(document(1000));
  EXPECT_EQ(e.kind, YamlFailureKind::OtherFailure) << e.render();
  EXPECT_NE(e.message.find("nodes"), std::string::npos) << e.message;
}

// Collections left open are each within the bounds and over them together:
// the bound refuses the text, not the end that never closes them.
TEST(YamlAliases, WhatOpenCollectionsHoldCountsBeforeTheyClose) {
  // Three lists, each inside the one before, hold 400,000 scalars apiece: 1,200,000 in all, though
  // no single list passes the bound.
  const std::string manyNodes = repeat("[" + repeat("1, ", 400'000), 3);
  // Two nested lists hold 40 aliases each to a text of 1 MiB, so about 80 MiB of copies are
  // pending and neither list ever closes.
  const std::string muchText = "- &a " + std::string(std::size_t{1} << 20, 'x') + "\n- " +
                               repeat("[" + repeat("*a, ", 40), 2);
  for (const auto& [text, bound] : {std::pair{manyNodes, "nodes"}, std::pair{muchText, "bytes"}}) {
    // Both texts run through the same assertions, so the trace names the bound in any failure
    // report.
    SCOPED_TRACE(bound);
    // Had the decoder reached the end of the text first, the unclosed brackets would have given
    // InvalidYaml instead.
    const YamlParseException e = rejectionOf(text);
    EXPECT_EQ(e.kind, YamlFailureKind::OtherFailure) << e.render();
    EXPECT_NE(e.message.find(bound), std::string::npos) << e.message;
  }
}

TEST(YamlAliases, RepeatedLongKeysAreRefused) {
  // A thousand distinct keys of a kilobyte each, over numbers (which hold no
  // text), copied a hundred times: the text is all in the keys.
  std::string keys;
  // Counting from 1000 keeps the number at four digits, so every key is distinct and exactly 1 + 4
  // + 995 = 1000 bytes long. One copy of the mapping holds a million bytes of keys in only 1001
  // nodes, which keeps the whole document near 101,000 nodes.
  for (int i = 0; i < 1000; ++i)
    keys += "k" + std::to_string(1000 + i) + std::string(995, 'x') + ": 1, ";
  const std::string text = "m: &m {" + keys + "}\nl: [" + repeat("*m, ", 99) + "*m]\n";
  const YamlParseException e = rejectionOf(text);
  EXPECT_EQ(e.kind, YamlFailureKind::OtherFailure) << e.render();
  EXPECT_NE(e.message.find("bytes"), std::string::npos) << e.message;
}

TEST(YamlNesting, DeepDocumentsFailCleanly) {
  const std::size_t fine = kYamlMaxDepth;
  Value v = decodeYamlDocument(repeat("[", fine) + repeat("]", fine));
  std::size_t depth = 0;
  // The walk counts arrays that have an element. The innermost one is empty and is not counted, so
  // a nesting of fine levels gives fine - 1.
  for (const Value* at = &v; at->is_array() && !at->empty(); at = &at->at(0)) ++depth;
  EXPECT_EQ(depth, fine - 1);

  // Besides closed lists, these cover a text that never closes, mappings in place of lists, and
  // depth that arises only through an alias. Depth has to be caught ahead of the missing end, or
  // the second one would be InvalidYaml.
  const std::vector<std::string> tooDeep = {
      repeat("[", 100000) + repeat("]", 100000),
      repeat("[", 100000),
      repeat("{a: ", 100000) + "1" + repeat("}", 100000),
      // Each half is within the bound; the alias puts one under the other.
      "a: &a " + repeat("[", 6000) + repeat("]", 6000) + "\nb: " + repeat("[", 6000) + "*a" +
          repeat("]", 6000) + "\n",
  };
  for (const auto& text : tooDeep) {
    const YamlParseException e = rejectionOf(text);
    EXPECT_EQ(e.kind, YamlFailureKind::OtherFailure) << e.render();
    EXPECT_NE(e.message.find("deeper"), std::string::npos) << e.message;
  }
}

// The parser's work grows with the flow levels open around each token: a
// long document deep in flow collections is refused before it costs
// minutes, while the same length in block style, or the same depth alone,
// reads.
TEST(YamlNesting, ALongDocumentDeepInFlowCollectionsFails) {
  // A depth of 5000 is allowed by itself and some 65,000 nodes are far below the node bound, so
  // only the check that combines depth with length can refuse this text. The whole message is
  // compared to make sure it was that one.
  const std::size_t depth = 5000;
  std::string items = "a";
  for (std::size_t k = 0; k < 60000; ++k) items += ", a";
  const YamlParseException e = rejectionOf(repeat("[", depth) + items + repeat("]", depth));
  EXPECT_EQ(e.kind, YamlFailureKind::OtherFailure) << e.render();
  EXPECT_EQ(e.message, "flow collections nest too deep for a document this long");

  std::string block;
  for (std::size_t k = 0; k < 60000; ++k) block += "- a\n";
  EXPECT_EQ(decodeYamlDocument(block).size(), 60000u);
}

TEST(YamlFailures, NonScalarKeys) {
  // An explicit list key, a list key inside a flow mapping and an explicit mapping key.
  for (const char* text : {"? [1, 2]\n: v\n", "{[1]: 2}\n", "? {a: 1}\n: v\n"}) {
    EXPECT_EQ(rejectionOf(text).kind, YamlFailureKind::NonScalarKey) << text;
  }
}

TEST(YamlFailures, MalformedTextNamesProblemAndPosition) {
  const YamlParseException e = rejectionOf("- a\n- b\nc: d: e\n");
  ASSERT_EQ(e.kind, YamlFailureKind::InvalidYaml);
  // ASSERT leaves the test here, so the optional is never dereferenced while empty.
  ASSERT_TRUE(e.problem.has_value());
  // Lines count from 1: the mapping entry after the two list items stands on the third line.
  EXPECT_EQ(e.problem->mark.line, 3u);
  EXPECT_NE(e.render().find("problem = \""), std::string::npos) << e.render();
  EXPECT_NE(e.render().find("line = 3"), std::string::npos) << e.render();

  // Here the parser is inside an open flow list when it fails, so the problem also carries a
  // context, and render() includes it.
  const YamlParseException unclosed = rejectionOf("a: [1, 2\nb: 3\n");
  ASSERT_TRUE(unclosed.problem.has_value());
  EXPECT_FALSE(unclosed.problem->context.empty());
  EXPECT_NE(unclosed.render().find("context = \""), std::string::npos) << unclosed.render();

  // Bytes that are not UTF-8 have an offset but no line.
  const YamlParseException bytes = rejectionOf("a: \xff\n");
  EXPECT_EQ(bytes.kind, YamlFailureKind::InvalidYaml);
  EXPECT_FALSE(bytes.problem.has_value());
  // The index is a byte offset from 0: a, the colon and the space take 0 to 2, which puts the bad
  // byte at 3.
  EXPECT_NE(bytes.message.find("index 3"), std::string::npos) << bytes.message;
}

TEST(YamlFailures, MalformedTextWinsOverEarlierContent) {
  // The whole text is read before any value is handed on.
  EXPECT_EQ(rejectionOf("- name: ghc\n- [unclosed\n").kind, YamlFailureKind::InvalidYaml);
}

TEST(YamlFailures, NoDocumentOrTwoDocuments) {
  struct Case {
    std::string text;
    YamlEvent received;
    YamlEvent expected;
  };
  // Without a document, the stream ends where a document start was due. With two, the first is
  // read in full and a second start arrives where the stream should have ended. An implicit first
  // document counts just like one opened by ---.
  const std::vector<Case> cases = {
      {"", YamlEvent::StreamEnd, YamlEvent::DocumentStart},
      {"# only a comment\n", YamlEvent::StreamEnd, YamlEvent::DocumentStart},
      {"a\n---\nb\n", YamlEvent::DocumentStart, YamlEvent::StreamEnd},
      {"--- a\n...\n--- b\n", YamlEvent::DocumentStart, YamlEvent::StreamEnd},
  };
  for (const auto& c : cases) {
    const YamlParseException e = rejectionOf(c.text);
    ASSERT_EQ(e.kind, YamlFailureKind::UnexpectedEvent) << c.text << " gave " << e.render();
    EXPECT_EQ(e.received, c.received) << c.text;
    EXPECT_EQ(e.expected, c.expected) << c.text;
  }
}

TEST(YamlFailures, Renderings) {
  struct Case {
    YamlParseException failure;
    std::string plain;
    bool bare;
  };
  // The mark is given as index, line, column but rendered as line, column, index, so {40, 3, 5}
  // shows line = 3 first. An empty context is left out altogether, and a missing received event
  // reads "nothing". Text outside ASCII is escaped by decimal code point: the bytes c3 a9 encode
  // U+00E9, which is 233.
  const std::vector<Case> cases = {
      {nonScalarKey(), "NonScalarKey", true},
      {cyclicIncludes(), "CyclicIncludes", true},
      {unknownAlias("a\"b"), R"(UnknownAlias {anchorName = "a\"b"})", false},
      {nonStringKeyAlias("c"), R"(NonStringKeyAlias {anchorName = "c"})", false},
      {unexpectedEvent(YamlEvent::StreamEnd, YamlEvent::DocumentStart),
       "UnexpectedEvent {received = stream end, expected = document start}", false},
      {unexpectedEvent(std::nullopt, YamlEvent::MappingEnd),
       "UnexpectedEvent {received = nothing, expected = mapping end}", false},
      {invalidYaml({"did not find expected key", "while parsing a block mapping", {40, 3, 5}}),
       R"(InvalidYaml {problem = "did not find expected key", context = "while parsing a block mapping", line = 3, column = 5, index = 40})",
       false},
      {invalidYaml({"oops", "", {0, 1, 1}}),
       R"(InvalidYaml {problem = "oops", line = 1, column = 1, index = 0})", false},
      {invalidYamlMessage("control characters are not allowed"),
       R"(InvalidYaml "control characters are not allowed")", false},
      {decoderFailure("key \"url\" not present"), R"(DecoderFailure "key \"url\" not present")",
       false},
      {otherFailure("caf\xc3\xa9"), R"(OtherFailure "caf\233")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.render(), c.plain);
    EXPECT_EQ(c.failure.renderAt(0), c.plain);
    EXPECT_EQ(c.failure.rendersBare(), c.bare) << c.plain;
    // At precedence 11, that of a function argument in Haskell's show, a failure carrying data
    // needs parentheses, while a bare name stands as it is.
    EXPECT_EQ(c.failure.renderAt(11), c.bare ? c.plain : "(" + c.plain + ")");
  }
}

TEST(YamlDecoder, MessagesBecomeDecoderFailures) {
  // Checks the shape before reading, so that a wrong type or a missing key surfaces as a
  // DecodeError with a known message and not as an error from at().
  const auto urlOf = [](const Value& v) -> std::string {
    if (!v.is_object()) throw DecodeError(typeMismatch("Download", v));
    if (!v.contains("url")) throw DecodeError("key \"url\" not present");
    return v.at("url").get<std::string>();
  };
  EXPECT_EQ(decodeYamlDocumentWith("url: 'http://x'\n", urlOf), "http://x");

  struct Case {
    std::string text;
    YamlFailureKind kind;
    std::string message;
  };
  // The first two are well-formed YAML that urlOf turns down, and its message must arrive
  // unchanged. The third is malformed, so the kind is InvalidYaml and the message stays empty.
  const std::vector<Case> cases = {
      {"name: ghc\n", YamlFailureKind::DecoderFailure, "key \"url\" not present"},
      {"- 1\n", YamlFailureKind::DecoderFailure,
       "when expecting a Download, encountered Array instead"},
      {"url: [\n", YamlFailureKind::InvalidYaml, ""},
  };
  for (const auto& c : cases) {
    const auto e =
        test::failureOf<YamlParseException>([&] { decodeYamlDocumentWith(c.text, urlOf); });
    EXPECT_TRUE(e) << c.text;
    // Skipping to the next case, where an ASSERT would end the test, lets the remaining cases
    // still run.
    if (!e) continue;
    EXPECT_EQ(e->kind, c.kind) << e->render();
    EXPECT_EQ(e->message, c.message) << e->render();
  }
}

}  // namespace
}  // namespace quillane
