// Fuzz target: zlib streams and raw DEFLATE data, under a 1 MiB output limit, from a tiny first
// buffer so every growth path runs; and the same zlib stream through a consumer that keeps only
// the last 32 KiB and a little room (the way the PNG decoder reads), which must see the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/inflate.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    base::Bytes in(data, size);
    base::Vec<base::u8> out;
    base::InflateStatus whole = base::zlib_decompress(in, out, 16, 1 << 20);

    base::Inflater inf;
    if (inf.start(in, true) == base::InflateStatus::Ok) {
        // Little room past the window means a move of 32 KiB every few bytes: the comparison
        // stops at 256 KiB of output to keep the target fast.
        std::vector<uint8_t> buf(base::INFLATE_WINDOW + 1 + size % 4096), got;
        size_t pos = 0;
        base::InflateStatus st;
        for (;;) {
            size_t from = pos;
            st = inf.run(buf.data(), &pos, buf.size());
            got.insert(got.end(), buf.begin() + from, buf.begin() + pos);
            if (st != base::InflateStatus::OutputFull || got.size() > (256 << 10)) break;
            size_t keep = std::min(pos, base::INFLATE_WINDOW);
            std::memmove(buf.data(), buf.data() + pos - keep, keep);
            pos = keep;
        }
        if (whole == base::InflateStatus::Ok && got.size() <= (256 << 10) &&
            (st != base::InflateStatus::Ok || got.size() != out.len() ||
             (!got.empty() && std::memcmp(got.data(), out.data(), got.size()) != 0)))
            __builtin_trap();
    }

    size_t used = 0;
    if (base::deflate_decompress(in, out, 1, 1 << 20, &used) == base::InflateStatus::Ok && used > size) __builtin_trap();
    return 0;
}
