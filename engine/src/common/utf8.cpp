/*
 * Encodes scalar values as UTF-8 and decodes one sequence at a time, refusing overlong forms,
 * surrogates and values past U+10FFFF; the validators and the lossy copy are all built on that one
 * decoder. is_valid_utf8 skips ASCII eight bytes at a time and hands every other byte to
 * decode_utf8. Utf8Checker keeps the cut tail of one piece, at most three bytes, and checks it
 * once the next pieces complete it.
 */
#include "common/utf8.h"

#include <cstring>

namespace lumaret {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::int32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  std::int32_t cp;
  std::int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Fewer than extra + 1 bytes remain from i; for example, E2 as the second-last byte leaves 2 <=
  // 2, so it fails.
  if (s.size() - i <= static_cast<std::size_t>(extra)) return -1;
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII, the bulk of every request, eight bytes at a time.
    std::uint64_t word;
    while (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      // Any byte with its high bit set ends the fast path.
      if ((word & 0x8080808080808080u) != 0) break;
      i += sizeof word;
    }
    if (i == s.size()) break;
    if (decode_utf8(s, i) < 0) return false;
  }
  return true;
}

namespace {

// The length of the sequence that `lead` starts, as decode_utf8 reads it; 1 for a byte that
// starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

void Utf8Checker::add(std::string_view piece) {
  if (!valid_) return;
  if (pending_size_ > 0) {
    const std::size_t need = sequence_length(static_cast<unsigned char>(pending_[0]));
    while (pending_size_ < need && !piece.empty()) {
      pending_[pending_size_++] = piece.front();
      piece.remove_prefix(1);
    }
    // The sequence is still incomplete, and valid() stays false while bytes are pending.
    if (pending_size_ < need) return;
    valid_ = is_valid_utf8(std::string_view(pending_, pending_size_));
    pending_size_ = 0;
    if (!valid_) return;
  }
  // A sequence that the end of the piece cuts waits for the next piece.
  std::size_t cut = piece.size();
  // Continuation bytes are skipped until a lead byte is found. For a piece ending E2 82, back 2
  // finds E2, which needs 3 bytes, so the cut falls before it.
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    if (sequence_length(byte) > back) cut = piece.size() - back;
    break;
  }
  valid_ = is_valid_utf8(piece.substr(0, cut));
  for (std::size_t i = cut; i < piece.size(); ++i) pending_[pending_size_++] = piece[i];
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    // On failure i still points at the bad byte: the good run before it is copied, the byte
    // becomes U+FFFD, and decoding resumes after it.
    if (decode_utf8(s, i) >= 0) continue;
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(s.substr(run));
}

}  // namespace lumaret
