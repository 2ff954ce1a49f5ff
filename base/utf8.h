// UTF-8 checks, encoding and lossy decoding (invalid sequences become U+FFFD, one per maximal
// invalid subpart, as the Unicode standard recommends).
#pragma once
#include "base/str.h"
#include "base/types.h"

namespace base {

bool utf8_valid(Bytes b);
inline bool utf8_valid(Str s) { return utf8_valid(s.bytes()); }

// Writes the UTF-8 encoding of cp into out (4 bytes of room); answers the byte count.
usize utf8_encode(u32 cp, char* out);

// Decodes the code point at byte offset i and advances i past it; an invalid sequence yields
// U+FFFD and advances past its maximal invalid subpart.
u32 utf8_next_lossy(Str s, usize& i);

String utf8_lossy(Bytes b);

// Whether the text is UTF-16 rather than UTF-8: a UTF-16 byte-order mark, or a first two
// characters that are ASCII with a zero byte beside each (as Notepad's "Unicode" writes them).
bool looks_like_utf16(Bytes b);

// The longest prefix of s, at most max_bytes long, that ends on a character boundary.
Str utf8_cut(Str s, usize max_bytes);

// Unicode White_Space (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000); U+FEFF is not white space.
bool is_unicode_space(u32 cp);
// s without Unicode white space at both ends (invalid bytes are never white space).
Str trim_white_space(Str s);

}  // namespace base
