#include "platform/locale.hpp"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "platform/owned.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

using Converter = Owned<void, iconv_close>;

Converter openConverter(const std::string& to, const std::string& from) {
  const iconv_t cd = iconv_open(to.c_str(), from.c_str());
  return Converter(cd == iconv_t(-1) ? nullptr : cd);
}

// What stands for a sequence the converter refuses: how many input bytes it
// replaces and the text written instead, or nothing to give up.
struct Replacement {
  size_t bytes;
  std::string text;
};

// Converts `in` whole. At a sequence the converter refuses (or an
// incomplete one at the end), `onBad` is given the rest of the input.
template <class OnBad>
std::optional<std::string> convert(const Converter& cd, std::string_view in, OnBad onBad) {
  iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  std::string out;
  char* inPos = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char buffer[512];
  auto flush = [&](char* outPos) { out.append(buffer, static_cast<size_t>(outPos - buffer)); };
  while (inLeft > 0) {
    char* outPos = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd.get(), &inPos, &inLeft, &outPos, &outLeft);
    const int e = errno;
    flush(outPos);
    if (rc != static_cast<size_t>(-1) || e == E2BIG) continue;
    const std::optional<Replacement> replacement = onBad(in.substr(in.size() - inLeft));
    if (!replacement) return std::nullopt;
    const size_t skip = std::min(std::max<size_t>(replacement->bytes, 1), inLeft);
    out += replacement->text;
    inPos += skip;
    inLeft -= skip;
  }
  // A stateful encoding ends in its initial shift state.
  for (;;) {
    char* outPos = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd.get(), nullptr, nullptr, &outPos, &outLeft);
    const int e = errno;
    flush(outPos);
    if (rc != static_cast<size_t>(-1) || e != E2BIG) break;
  }
  return out;
}

bool namesUtf8(const std::string& codeset) {
  const std::string lower = asciiLowercase(codeset);
  return lower == "utf-8" || lower == "utf8";
}

struct LocaleEncoding {
  std::string name = "UTF-8";
  bool utf8 = true;
  Converter encoder;  // UTF-8 -> the locale's encoding
  Converter decoder;  // the locale's encoding -> UTF-8

  LocaleEncoding() {
    // Only the character type is read, into a locale object of its own: the
    // process stays in "C" throughout, so no library we call (the resolver's
    // conversion of host names among them) reads texts in the user's
    // encoding behind our back.
    const Owned<std::remove_pointer_t<locale_t>, freelocale> ctype(
        newlocale(LC_CTYPE_MASK, "", locale_t(0)));
    // A strict ASCII reading would turn every non-ASCII name into a failure
    // on the many machines that set no locale at all; a locale that cannot
    // be loaded leaves "C" in force.
    if (!ctype) return;
    const std::string locale = nl_langinfo_l(_NL_LOCALE_NAME(LC_CTYPE), ctype.get());
    if (locale == "C" || locale == "POSIX") return;
    const std::string codeset = nl_langinfo_l(CODESET, ctype.get());
    if (codeset.empty() || namesUtf8(codeset)) return;
    encoder = openConverter(codeset, "UTF-8");
    decoder = openConverter("UTF-8", codeset);
    if (!encoder || !decoder) {
      encoder.reset();
      decoder.reset();
      return;
    }
    name = codeset;
    utf8 = false;
  }
};

const LocaleEncoding& encoding() {
  static const LocaleEncoding current;
  return current;
}

// The length of the UTF-8 sequence that begins `rest` (valid UTF-8).
size_t sequenceLength(std::string_view rest) {
  utf8proc_int32_t unused;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                                       static_cast<utf8proc_ssize_t>(rest.size()), &unused);
  return length > 0 ? static_cast<size_t>(length) : 1;
}

std::optional<std::string> encodeValid(std::string_view valid, bool exact) {
  const auto onBad = [&](std::string_view rest) -> std::optional<Replacement> {
    if (exact) return std::nullopt;
    return Replacement{sequenceLength(rest), "?"};
  };
  return convert(encoding().encoder, valid, onBad);
}

}  // namespace

void adoptLocaleEncoding() { encoding(); }

const std::string& localeEncodingName() { return encoding().name; }

std::string toLocaleText(std::string_view utf8) {
  std::string valid = sanitizeUtf8(utf8);
  if (encoding().utf8) return valid;
  return *encodeValid(valid, false);
}

std::optional<std::string> toLocaleExact(std::string_view utf8) {
  if (encoding().utf8) return std::string(utf8);
  if (!isValidUtf8(utf8)) return std::nullopt;
  return encodeValid(utf8, true);
}

std::string fromLocaleLenient(std::string_view bytes) {
  if (encoding().utf8) return sanitizeUtf8(bytes);
  std::string replacement;
  appendUtf8(replacement, kReplacementChar);
  return *convert(encoding().decoder, bytes, [&](std::string_view) {
    return std::optional<Replacement>({1, replacement});
  });
}

std::optional<std::string> fromLocaleStrict(std::string_view bytes) {
  if (encoding().utf8) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  return convert(encoding().decoder, bytes,
                 [](std::string_view) { return std::optional<Replacement>(); });
}

std::string terminalLine(std::string_view utf8) { return toLocaleText(escapeControls(utf8)); }

}  // namespace quillane
