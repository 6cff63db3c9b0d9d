/*
 * Feeds whole documents to decodeJsonDocument and checks either the resulting value or the text of
 * the DecodeError. Small helpers build long inputs by repetition and turn a refusal into an
 * optional string, so that accepted and refused documents can be checked alike. The cases cover
 * what may surround the top value, numbers outside the range of a double, positions in messages,
 * and the limits on depth and number of values. The last test reads a directory of sample files
 * and takes the expected outcome from the file's name and, for some, its first character.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/failure_of.hpp"

namespace quillane {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

/// The reader's message, or nothing when the document was accepted.
std::optional<std::string> rejection(std::string_view bytes) {
  return test::failureOf<DecodeError>([&] { decodeJsonDocument(bytes); }, &DecodeError::message);
}

TEST(JsonDocument, AcceptsOneObjectOrArrayWithinOuterBlanks) {
  struct Case {
    std::string text;
    Value expected;
  };
  // Among the rows, a repeated key keeps its last value, an integer too long for the integer types
  // becomes a double, and 40,000 opening brackets inside a string do not count as nesting.
  const std::vector<Case> cases = {
      {"{}", Value::object()},
      {"[]", Value::array()},
      {" \t\n\v\f\r[1]\v\f \r\n", Value::parse("[1]")},
      {"\f{\"durel\": \"durel-3.2\"}\v", Value::parse(R"({"durel":"durel-3.2"})")},
      {R"({"a": 1, "a": 2})", Value::parse(R"({"a":2})")},
      {"[123456789012345678901234567890]", Value::parse("[1.2345678901234568e29]")},
      {"[\"" + repeat("[{", 20000) + "\"]", Value::array({repeat("[{", 20000)})},
  };
  for (const auto& c : cases) {
    const auto failure = test::failureOf<DecodeError>(
        [&] { EXPECT_EQ(decodeJsonDocument(c.text), c.expected) << c.text; },
        &DecodeError::message);
    if (failure) ADD_FAILURE() << c.text << ": " << *failure;
  }
}

TEST(JsonDocument, RejectsAnythingElse) {
  // The explicit lengths keep the NUL bytes in the text. Without them the string would end at the
  // first NUL, and "[1]" alone is a valid document.
  const std::vector<std::string> cases = {
      "",
      " \v\f ",
      "1",
      "\"durel\"",
      "null",
      "[1] x",
      "[1]]",
      "{} {}",
      std::string("[1]\0", 4),
      std::string("[1]\0[2]", 7),
      std::string("[\"a\0\"]", 6),
      "[1,\v2]",  // the extra blanks are allowed only around the value
      "[\f]",
      "\xEF\xBB\xBF[]",
      "[\"\xff\"]",
      "[\"\xc0\xaf\"]",
      "[1e999x]",
      "[01e999]",
      "[1e999.5]",
      "{\"a\" 1}",
      "[",
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(rejection(text).has_value()) << "accepted: " << text;
  }
}

// JSON sets no range on numbers: one beyond a double's is a number all the
// same, wherever it stands, and nothing around it changes.
TEST(JsonDocument, NumbersBeyondADoubleAreNumbers) {
  // This has 401 digits, while the largest double is about 1.8e308. The 0.5e309 beside it is
  // 5e308, only just beyond that range.
  const std::string huge = "1" + repeat("0", 400);
  for (const std::string& number : {std::string("1e400"), std::string("-1E+400"),
                                    std::string("0.5e309"), huge, "-" + huge + ".5"}) {
    // The quoted "1e400" must stay a string although it looks like an oversized number, and
    // 1e-400, too small for a double, must still be a number.
    const std::string text = "{\"a\": [" + number + ", \"1e400\"], \"b\": 1e-400}";
    const auto failure = test::failureOf<DecodeError>(
        [&] {
          const Value v = decodeJsonDocument(text);
          EXPECT_TRUE(v["a"][0].is_number()) << text;
          EXPECT_EQ(v["a"][1], "1e400") << text;
          EXPECT_TRUE(v["b"].is_number()) << text;
        },
        &DecodeError::message);
    if (failure) ADD_FAILURE() << text << ": " << *failure;
  }
  const auto message = rejection("[1e400,\n1e400 x]");
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("line 2, column 7"), std::string::npos) << *message;
  EXPECT_NE(message->find("last read: '1e400 x'"), std::string::npos) << *message;
}

TEST(JsonDocument, MessagesKeepTheDocumentsPositions) {
  const auto message = rejection("\v\n\f\n[1,]");
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("line 3"), std::string::npos) << *message;
  EXPECT_EQ(message->find("[json.exception"), std::string::npos) << *message;
}

TEST(JsonDocument, DepthIsBounded) {
  const std::size_t bound = kJsonMaxDepth;
  EXPECT_FALSE(rejection(repeat("[", bound) + repeat("]", bound)).has_value());
  for (const std::string& text :
       {repeat("[", bound + 1) + repeat("]", bound + 1), repeat("[", 100000) + repeat("]", 100000),
        repeat("{\"a\":", 100000) + "1" + repeat("}", 100000)}) {
    const auto message = rejection(text);
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("nesting"), std::string::npos) << *message;
  }
}

// Each value costs the parsed document far more than the bytes that spell
// it: a top array and its elements count, commas in strings do not.
TEST(JsonDocument, TheNumberOfValuesIsBounded) {
  // Needs at least one element, since the unsigned subtraction would wrap at zero. Three elements
  // of "0" give "[0,0,0]".
  const auto list = [](std::size_t elements, const std::string& element) {
    return "[" + repeat(element + ",", elements - 1) + element + "]";
  };
  // The array itself is one value, so it has room for one element fewer than the limit. With an
  // object around it, two containers count and the room shrinks by two; the key adds nothing. The
  // refused texts below each have one element more.
  EXPECT_FALSE(rejection(list(kJsonMaxValues - 1, "0")).has_value());
  EXPECT_FALSE(rejection("[\"" + repeat(",", kJsonMaxValues) + "\"]").has_value());
  EXPECT_FALSE(rejection(list(kJsonMaxValues - 1, "{ }")).has_value());
  EXPECT_FALSE(rejection("{\"a\": " + list(kJsonMaxValues - 2, "0") + "}").has_value());
  for (const std::string& text : {list(kJsonMaxValues, "0"), list(kJsonMaxValues, "{}"),
                                  "{\"a\": " + list(kJsonMaxValues - 1, "0") + "}"})
    EXPECT_EQ(rejection(text), "more than 1000000 values");
}

std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool topBeginsAsContainer(const std::string& bytes) {
  const auto first = bytes.find_first_not_of(" \t\n\v\f\r");
  return first != std::string::npos && (bytes[first] == '{' || bytes[first] == '[');
}

// y_: accepted when the top value is an object or an array, else refused by
// the document rule; n_: refused; i_: either, as long as the reader returns.
TEST(JsonConformance, ParsingCorpus) {
  const std::filesystem::path dir =
      std::filesystem::path(QUILLANE_SOURCE_DIR) / "tests/data/json-parsing";
  // Stops here if the directory is absent, as the iterator below would throw.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::string> misclassified;
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;  // the licence and the note
    const std::string name = entry.path().filename().string();
    const std::string bytes = fileBytes(entry.path());
    ++seen;
    std::optional<std::string> refused;
    // The inner helper handles DecodeError, so whatever arrives here is another exception type,
    // which counts as a misclassification whatever the file's prefix.
    const auto escaped = test::failureOf<std::exception>(
        [&] { refused = rejection(bytes); },
        [](const std::exception& e) { return std::string(e.what()); });
    if (escaped) {
      misclassified.push_back(name + " (escaped: " + *escaped + ")");
      continue;
    }
    if (name.starts_with("y_")) {
      // The two flags must differ: a container has to be accepted and a bare scalar refused. A
      // refused "[1]" compares true with true and is listed, as is an accepted "1", false with
      // false.
      if (topBeginsAsContainer(bytes) == refused.has_value())
        misclassified.push_back(name + (refused ? " refused: " + *refused : " accepted"));
    } else if (name.starts_with("n_") && !refused) {
      misclassified.push_back(name + " accepted");
    }
  }
  // An empty or partial directory would leave the list of misclassified files empty too, so the
  // count guards against passing without data.
  EXPECT_GT(seen, 300u);
  std::string list;
  for (const auto& m : misclassified) list += "\n  " + m;
  EXPECT_TRUE(misclassified.empty()) << "misclassified:" << list;
}

}  // namespace
}  // namespace quillane
