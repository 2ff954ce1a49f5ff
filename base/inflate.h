// DEFLATE decompression (RFC 1951) and its zlib wrapper (RFC 1950). The output goes into one
// growing buffer, so back-references read straight from what was written and no window is kept.
// The buffer starts at a size the caller picks and doubles up to a hard limit: a small input can
// never make it write without bound, and running out of memory is a result, not the fatal path.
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
};

// Decompresses one zlib stream into `out` (replacing what it held). The buffer starts at
// min(initial, limit) bytes (at least 1) and doubles, never past `limit`. Bytes after the checksum
// are ignored.
InflateStatus zlib_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit);

// Raw DEFLATE data without the zlib header and checksum; `consumed` (when given) receives the
// number of input bytes up to the end of the last block (rounded up to a whole byte).
InflateStatus deflate_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit, usize* consumed = nullptr);

u32 adler32(u32 adler, Bytes data);

}  // namespace base
