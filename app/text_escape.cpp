#include "text_escape.h"

#include <cstdint>
#include <cstdio>

namespace text_escape {

namespace {

// One step through UTF-8 text: a whole, well-formed character (its code point and length), or
// one byte that does not start one (length 1, valid false).
struct Piece {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Well-formed as Unicode defines it: shortest form only, no surrogates, nothing above U+10FFFF.
Piece NextPiece(std::string_view text, std::size_t at) {
  // Goes through uint8_t because plain char may be signed, and a byte such as 0xC3 would then
  // compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  // Keeps byte(i) below from reading past the end when the text stops in the middle of a
  // character.
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // The bit patterns alone would accept overlong forms: C0 AF decodes to 0x2F, below the 0x80 that
  // two bytes must reach.
  if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return {};
  return {codePoint, length, true};
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// \n, \t, \r, and for JSON also \b and \f; 0 for a control character without a short form.
char ShortEscape(char32_t c, bool json) {
  switch (c) {
    case '\n':
      return 'n';
    case '\t':
      return 't';
    case '\r':
      return 'r';
    case '\b':
      return json ? 'b' : 0;
    case '\f':
      return json ? 'f' : 0;
    default:
      return 0;
  }
}

std::string Formatted(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string ForLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Piece piece = NextPiece(text, at);
    if (!piece.valid) {
      out += Formatted("\\x%02x", static_cast<std::uint8_t>(text[at]));
    } else if (piece.codePoint == '\\') {
      // Doubled, so that a backslash in the text never reads as the start of an escape: the
      // four characters \x1b in a serial number are not the escape of ESC.
      out += "\\\\";
    } else if (IsControl(piece.codePoint)) {
      if (const char letter = ShortEscape(piece.codePoint, false)) {
        out += '\\';
        out += letter;
      } else if (piece.codePoint < 0x80) {
        out += Formatted("\\x%02x", static_cast<unsigned>(piece.codePoint));
      } else {
        out += Formatted("\\u%04x", static_cast<unsigned>(piece.codePoint));
      }
    } else {
      out.append(text.substr(at, piece.length));
    }
    at += piece.length;
  }
  return out;
}

std::string ForJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t at = 0; at < text.size();) {
    const Piece piece = NextPiece(text, at);
    if (!piece.valid) {
      // One replacement per invalid byte: a text ending in E2 82 gives two.
      out += "\\ufffd";
    } else if (piece.codePoint == '"' || piece.codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(piece.codePoint);
    } else if (IsControl(piece.codePoint)) {
      if (const char letter = ShortEscape(piece.codePoint, true)) {
        out += '\\';
        out += letter;
      } else {
        out += Formatted("\\u%04x", static_cast<unsigned>(piece.codePoint));
      }
    } else {
      out.append(text.substr(at, piece.length));
    }
    at += piece.length;
  }
  return out;
}

std::string JsonString(std::string_view text) { return '"' + ForJson(text) + '"'; }

}  // namespace text_escape
