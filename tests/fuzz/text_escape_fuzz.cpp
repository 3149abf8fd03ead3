// The escaping of outside text: a line holds no control character, is UTF-8 and reads back as
// exactly the input's bytes; a JSON string is valid JSON that reads back as the input, each byte
// that is not UTF-8 read as U+FFFD.
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "text_escape.h"

namespace {

// The length of the well-formed UTF-8 sequence at `at`, by the table of well-formed byte
// sequences of the Unicode standard; 0 where none starts.
std::size_t WellFormedLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100;
  };
  const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
  const unsigned b0 = byte(0);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    const unsigned low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    const unsigned low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned high = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The input as JSON must carry it: every byte that starts no well-formed sequence replaced.
std::string AsUnicode(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = WellFormedLength(text, at);
    out += length == 0 ? kReplacement : std::string(text.substr(at, length));
    at += length == 0 ? 1 : length;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<unsigned> Hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// A JSON string (quotes included) as RFC 8259 reads it; nothing when it is not one.
std::optional<std::string> ParseJsonString(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  const std::string_view body = json.substr(1, json.size() - 2);
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const auto c = static_cast<unsigned char>(body[at]);
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      const std::size_t length = WellFormedLength(body, at);
      if (length == 0) return std::nullopt;  // JSON text is UTF-8
      out += body.substr(at, length);
      at += length;
      continue;
    }
    if (at + 1 >= body.size()) return std::nullopt;
    const char e = body[at + 1];
    at += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const std::optional<unsigned> unit = Hex4(body, at);
        if (!unit) return std::nullopt;
        at += 4;
        char32_t code = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const std::optional<unsigned> low =
              at + 1 < body.size() && body[at] == '\\' && body[at + 1] == 'u' ? Hex4(body, at + 2)
                                                                              : std::nullopt;
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          at += 6;
          code = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          return std::nullopt;
        }
        AppendUtf8(out, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<unsigned> Hex2(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 2; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// A line as a reader takes its escapes (\\, \n, \t, \r, \xHH a byte, \uHHHH a character): the
// text it stands for; nothing when a backslash starts no escape.
std::optional<std::string> ParseLine(std::string_view line) {
  std::string out;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] != '\\') {
      out += line[at++];
      continue;
    }
    if (at + 1 >= line.size()) return std::nullopt;
    const char e = line[at + 1];
    at += 2;
    if (e == '\\' || e == 'n' || e == 't' || e == 'r') {
      out += e == '\\' ? '\\' : e == 'n' ? '\n' : e == 't' ? '\t' : '\r';
    } else if (e == 'x') {
      const std::optional<unsigned> byte = Hex2(line, at);
      if (!byte) return std::nullopt;
      out += static_cast<char>(*byte);
      at += 2;
    } else if (e == 'u') {
      const std::optional<unsigned> code = Hex4(line, at);
      if (!code) return std::nullopt;
      AppendUtf8(out, *code);
      at += 4;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// No C0 control, DEL or C1 control (U+0080..U+009F, C2 80..C2 9F in UTF-8) is left.
bool HoldsNoControl(std::string_view line) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    const auto c = static_cast<unsigned char>(line[at]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && at + 1 < line.size()) {
      const auto next = static_cast<unsigned char>(line[at + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const std::string line = text_escape::ForLine(text);
  fuzz::Check(HoldsNoControl(line), "a line holds a control character");
  fuzz::Check(AsUnicode(line) == line, "a line is not UTF-8");
  // One line, one text: what the line says is exactly what was escaped.
  const std::optional<std::string> read = ParseLine(line);
  fuzz::Check(read.has_value(), "a line holds a backslash that starts no escape");
  fuzz::Check(*read == text, "a line does not read back as the input");
  // Text that needs no escape stays as it is.
  if (AsUnicode(text) == text && HoldsNoControl(text) && text.find('\\') == std::string::npos)
    fuzz::Check(line == text, "a line changed text that needed no escape");

  const std::optional<std::string> parsed = ParseJsonString(text_escape::JsonString(text));
  fuzz::Check(parsed.has_value(), "a JSON string does not parse");
  fuzz::Check(*parsed == AsUnicode(text), "a JSON string does not read back as the input");
  return 0;
}
