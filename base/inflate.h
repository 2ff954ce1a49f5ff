// DEFLATE decompression (RFC 1951) and its zlib wrapper (RFC 1950). Back-references read straight
// from the output the caller gives, so no window is kept apart: `Inflater` writes into a buffer
// until it is full and goes on from there when called again (the caller keeps the last 32 KiB
// before its position in place, and may move or consume everything older). On top of it: a growing
// list that starts at a size the caller picks and doubles up to a hard limit (a small input can
// never make it write without bound, and running out of memory is a result, not the fatal path),
// and a buffer of a known size.
#pragma once
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"

namespace base {

enum class InflateStatus : u8 {
    Ok,
    BadHeader,    // zlib header: not method 8, window over 32K, check bits wrong, preset dictionary
    BadData,      // an invalid block type, code lengths, code or distance
    BadChecksum,  // the Adler-32 after the data does not match
    Truncated,    // the input ended before the last block (or the checksum) did
    OutputLimit,  // the data decompresses to more than the limit
    NoMemory,     // the output buffer could not be grown
    OutputFull,   // Inflater::run only: the buffer is full and the data goes on
};

// How far back DEFLATE data may refer.
inline constexpr usize INFLATE_WINDOW = 32768;

class Inflater {
public:
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater();

    // The whole input: a zlib stream (its header is checked here, its checksum when the data
    // ends) or raw DEFLATE data. NoMemory when the decoding tables cannot be had.
    InflateStatus start(Bytes in, bool zlib);
    // Writes into buf[*pos, end), reading back-references from buf[0, *pos): Ok when the data
    // has ended (and its checksum matched), OutputFull when buf[*pos, end) is full first (call
    // again with room; output never goes past `end`), else the failure, which every later call
    // gives again. *pos is where the output stands after the call.
    InflateStatus run(u8* buf, usize* pos, usize end);
    // Input bytes up to the end of the last block (raw data, rounded up to a whole byte) or of
    // the checksum (zlib), once run gave Ok.
    usize consumed() const;

    struct State;  // the tables and where the data stands, on the heap (about 9 KiB)

private:
    State* s_ = nullptr;
};

// Decompresses one zlib stream into `out`, which must hold all of it: OutputLimit when the
// data is longer; *written receives the length on Ok.
InflateStatus zlib_decompress_into(Bytes in, MutBytes out, usize* written);

// Decompresses one zlib stream into `out` (replacing what it held). The buffer starts at
// min(initial, limit) bytes (at least 1) and doubles, never past `limit`. Bytes after the checksum
// are ignored.
InflateStatus zlib_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit);

// Raw DEFLATE data without the zlib header and checksum; `consumed` (when given) receives the
// number of input bytes up to the end of the last block (rounded up to a whole byte).
InflateStatus deflate_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit, usize* consumed = nullptr);

u32 adler32(u32 adler, Bytes data);

}  // namespace base
