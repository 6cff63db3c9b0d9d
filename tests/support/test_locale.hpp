#pragma once
// A locale whose encoding is not UTF-8, built by the test itself into a
// directory of its own, for the tests of what the tool does in such a
// locale: run a child with LOCPATH set to the directory and LC_ALL to the
// locale's name.

#include <map>
#include <optional>
#include <string>

namespace quillane::test {

/// The name of the ISO-8859-1 locale `buildLatin1Locale` makes.
constexpr const char* kLatin1Locale = "xx";

/// Builds the locale `kLatin1Locale` from the en_US sources with the
/// ISO-8859-1 character map into `dir` (localedef). Returns why it could
/// not be built (localedef or the sources missing), nothing when it was.
std::optional<std::string> buildLatin1Locale(const std::string& dir);

/// The variables that make a child run in that locale: LOCPATH and LC_ALL.
/// With LOCPATH set, the C library's newlocale keeps a small allocation of
/// a system library's start-up (p11-kit's) for good; the sanitizer build is
/// told to let that one pass (LSAN_OPTIONS, added to any already set).
std::map<std::string, std::string> latin1Environment(const std::string& dir);

}  // namespace quillane::test
