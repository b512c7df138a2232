#include "vireton/base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/core.h>

namespace vireton::utf8 {
namespace {

inline unsigned char byte_at(std::string_view in, std::size_t i) {
  return static_cast<unsigned char>(in[i]);
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Every byte of the block of eight at `p` is below 0x80.
inline bool ascii_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080u) == 0;
}

// The end of the run of ASCII bytes that starts at `pos`. Source text is
// almost all ASCII, so this is where checking spends its time: 32 bytes a
// step, then 8, then one.
inline std::size_t skip_ascii(std::string_view in, std::size_t pos) {
  const char* const data = in.data();
  const std::size_t n = in.size();
  while (pos + 32 <= n) {
    std::uint64_t w[4];
    std::memcpy(w, data + pos, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) != 0) break;
    pos += 32;
  }
  while (pos + 8 <= n && ascii_word(data + pos)) pos += 8;
  while (pos < n && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

// The ranges are those of the well-formed byte sequences: the second byte's
// range is narrowed after E0, ED, F0 and F4, which is what shuts out overlong
// forms, surrogates and values above U+10FFFF.
Unit next_unit(std::string_view in, std::size_t pos) {
  const unsigned char lead = byte_at(in, pos);
  if (lead < 0x80) return {1, true, false};
  std::size_t trail;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead == 0xE0) {
    trail = 2;
    lo = 0xA0;
  } else if (lead == 0xED) {
    trail = 2;
    hi = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trail = 2;
  } else if (lead == 0xF0) {
    trail = 3;
    lo = 0x90;
  } else if (lead == 0xF4) {
    trail = 3;
    hi = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trail = 3;
  } else {
    return {1, false, false};  // 80..C1, F5..FF never start a sequence
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    if (pos + i >= in.size()) return {i, false, true};
    const unsigned char c = byte_at(in, pos + i);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : is_continuation(c);
    if (!ok) return {i, false, false};
  }
  return {trail + 1, true, false};
}

namespace {

// Appends the lossy decoding of `in` to `out` and returns the number of
// bytes consumed. Unless `final`, a truncated sequence at the very end is
// left unconsumed for the caller to hold back.
std::size_t decode_into(std::string_view in, std::string& out, bool final) {
  std::size_t pos = 0;
  std::size_t run = 0;  // start of the valid bytes not yet copied
  while (pos < in.size()) {
    if (byte_at(in, pos) < 0x80) {
      pos = skip_ascii(in, pos);
      continue;
    }
    const Unit u = next_unit(in, pos);
    if (u.valid) {
      pos += u.len;
      continue;
    }
    out.append(in, run, pos - run);
    if (u.truncated && !final) return pos;
    out += kReplacement;
    pos += u.len;
    run = pos;
  }
  out.append(in, run, pos - run);
  return pos;
}

}  // namespace

std::size_t valid_up_to(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (byte_at(bytes, pos) < 0x80) {
      pos = skip_ascii(bytes, pos);
      continue;
    }
    const Unit u = next_unit(bytes, pos);
    if (!u.valid) break;
    pos += u.len;
  }
  return pos;
}

bool is_valid(std::string_view bytes) {
  return valid_up_to(bytes) == bytes.size();
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(bytes, out, true);
  return out;
}

std::string escape_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = decode_char(bytes, pos);
    if (!c) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[start]));
    } else if (*c == U'\n') {
      out += "\\n";
    } else if (*c == U'\r') {
      out += "\\r";
    } else if (*c == U'\t') {
      out += "\\t";
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::string escape_invalid(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Unit unit = next_unit(bytes, pos);
    if (unit.valid) {
      out.append(bytes.substr(pos, unit.len));
    } else {
      for (std::size_t i = pos; i < pos + unit.len; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      }
    }
    pos += unit.len;
  }
  return out;
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  // Every byte that is not a continuation byte starts a unit, so the unit
  // that may straddle the cut starts at the nearest such byte at most three
  // bytes back.
  const std::size_t at = max_bytes;
  std::size_t start = at;
  while (start > 0 && at - start < 3 && is_continuation(byte_at(text, start))) {
    --start;
  }
  if (start == at || is_continuation(byte_at(text, start))) {
    return text.substr(0, at);
  }
  const Unit u = next_unit(text, start);
  return text.substr(0, start + u.len > at ? start : at);
}

std::optional<char32_t> decode_char(std::string_view s, std::size_t& pos) {
  const Unit u = next_unit(s, pos);
  if (!u.valid) {
    ++pos;
    return std::nullopt;
  }
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(byte_at(s, pos + i)); };
  char32_t c;
  switch (u.len) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += u.len;
  return c;
}

void append_char(std::string& out, char32_t c) {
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view s) {
  // ASCII White_Space (tab to carriage return, space) needs no decoding,
  // and indentation is nearly always made of it.
  std::size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char b = byte_at(s, pos);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
      ++pos;
    } else if (b < 0x80) {
      return s.substr(pos);
    } else {
      break;
    }
  }
  while (pos < s.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = decode_char(s, pos);
    if (!c || !is_white_space(*c)) return s.substr(start);
  }
  return {};
}

std::string_view trim_white_space_end(std::string_view s) {
  // Walks back one character at a time: White_Space characters are well
  // formed, so anything else where one could end (a stray or cut byte
  // included) is kept.
  std::size_t end = s.size();
  while (end > 0) {
    const unsigned char last = byte_at(s, end - 1);
    if (last < 0x80) {
      if (last != ' ' && (last < 0x09 || last > 0x0D)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    const std::optional<char32_t> c = decode_char(s, pos);
    if (!c || pos != end || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

std::string StreamDecoder::push(std::string_view chunk) {
  std::string out;
  std::size_t used = 0;  // bytes of `chunk` already accounted for
  if (pending_len_ != 0) {
    // The held-back bytes are the well-formed start of one sequence; at most
    // three more bytes decide how it ends.
    char buf[6];
    const std::size_t take = std::min<std::size_t>(3, chunk.size());
    std::memcpy(buf, pending_, pending_len_);
    std::memcpy(buf + pending_len_, chunk.data(), take);
    const std::string_view joined(buf, pending_len_ + take);
    const Unit u = next_unit(joined, 0);
    if (u.truncated) {
      // Still incomplete, so the chunk was shorter than three bytes.
      std::memcpy(pending_, joined.data(), joined.size());
      pending_len_ = joined.size();
      return out;
    }
    if (u.valid) {
      out.append(joined.data(), u.len);
    } else {
      out += kReplacement;
    }
    used = u.len - pending_len_;
    pending_len_ = 0;
  }
  const std::string_view rest = chunk.substr(used);
  out.reserve(out.size() + rest.size());
  const std::size_t consumed = decode_into(rest, out, false);
  pending_len_ = rest.size() - consumed;
  std::memcpy(pending_, rest.data() + consumed, pending_len_);
  return out;
}

std::string StreamDecoder::finish() {
  std::string out;
  if (pending_len_ != 0) out = kReplacement;
  pending_len_ = 0;
  return out;
}

}  // namespace vireton::utf8
