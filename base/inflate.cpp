// Table-driven DEFLATE decoding. Each Huffman code is looked up with one index of its low bits
// into a root table (10 bits for literals/lengths, 8 for distances); longer codes continue in a
// sub-table the root entry points at. The bit buffer is refilled eight bytes at a time while the
// input allows it, so one refill covers a whole length/distance pair (at most 48 bits), or two
// literals. Away from the ends of the input and of the output a fast loop runs without bounds
// checks per symbol (match copies may write up to 16 bytes past the match there); near either end
// a careful loop checks everything and can stop in the middle of a match.
#include "base/inflate.h"

#include "base/mem.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

namespace {

// Table entry: bits 0-7 bits to consume, 8-11 extra bits (or sub-table index bits), 12-15 flags,
// 16-31 the value (literal, length or distance base, or sub-table offset).
constexpr u32 F_LITERAL = 1u << 12;
constexpr u32 F_SUBTABLE = 1u << 13;
constexpr u32 F_END = 1u << 14;
constexpr u32 F_INVALID = 1u << 15;

constexpr u32 LITLEN_ROOT = 10;
constexpr u32 DIST_ROOT = 8;
constexpr u32 CODELEN_ROOT = 7;
// Root plus every sub-table a complete code can need (1334 and 402 are the exact worst cases for
// these root sizes); the builder checks the bound all the same.
constexpr u32 LITLEN_CAP = 1536;
constexpr u32 DIST_CAP = 512;
constexpr u32 CODELEN_CAP = 128;

constexpr u16 LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr u8 LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u16 DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr u8 DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr u8 CODELEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Kind { LitLen, Dist, CodeLen };

u32 symbol_entry(Kind kind, u32 sym) {
    switch (kind) {
    case Kind::LitLen:
        if (sym < 256) return F_LITERAL | (sym << 16);
        if (sym == 256) return F_END;
        if (sym < 286) return (u32(LENGTH_EXTRA[sym - 257]) << 8) | (u32(LENGTH_BASE[sym - 257]) << 16);
        return F_INVALID;
    case Kind::Dist:
        if (sym < 30) return (u32(DIST_EXTRA[sym]) << 8) | (u32(DIST_BASE[sym]) << 16);
        return F_INVALID;
    case Kind::CodeLen:
        return sym << 16;
    }
    return F_INVALID;
}

u32 reverse_bits(u32 code, u32 len) {
    u32 r = 0;
    for (u32 i = 0; i < len; i++) { r = (r << 1) | (code & 1); code >>= 1; }
    return r;
}

// Builds the lookup table of a canonical Huffman code. Over-subscribed lengths fail; an
// incomplete code is accepted only in the forms zlib accepts (no codes at all, or a single code
// of one bit for literals or distances), and its unused entries decode as invalid.
bool build_table(Kind kind, const u8* lens, u32 n, u32 root, u32* table, u32 cap) {
    u32 count[16] = {};
    for (u32 i = 0; i < n; i++) count[lens[i]]++;
    count[0] = 0;
    i32 left = 1;
    u32 used = 0, max_len = 0;
    for (u32 len = 1; len <= 15; len++) {
        left = (left << 1) - i32(count[len]);
        if (left < 0) return false;
        used += count[len];
        if (count[len]) max_len = len;
    }
    if (left > 0 && !(used == 0 || (used == 1 && count[1] == 1 && kind != Kind::CodeLen))) return false;

    u32 size = 1u << root;
    for (u32 i = 0; i < size; i++) table[i] = F_INVALID | 1;
    if (used == 0) return true;

    u32 next_code[16] = {};
    u32 code = 0;
    for (u32 len = 1; len <= 15; len++) {
        code = (code + count[len - 1]) << 1;
        next_code[len] = code;
    }
    // Symbols in canonical order: by length, then by symbol.
    u32 remaining[16];
    for (u32 i = 0; i < 16; i++) remaining[i] = count[i];
    u32 sub_prefix = ~0u, sub_offset = 0, sub_bits = 0, end = size;
    for (u32 len = 1; len <= max_len; len++) {
        for (u32 sym = 0; sym < n; sym++) {
            if (lens[sym] != len) continue;
            u32 rev = reverse_bits(next_code[len]++, len);
            u32 entry = symbol_entry(kind, sym);
            remaining[len]--;
            if (len <= root) {
                for (u32 i = rev; i < size; i += 1u << len) table[i] = entry | len;
                continue;
            }
            u32 prefix = rev & (size - 1);
            if (prefix != sub_prefix) {
                // A new sub-table: as many index bits as the codes sharing this prefix need.
                u32 bits = len - root;
                i32 room = i32(1u << bits) - i32(remaining[len] + 1);
                while (room > 0 && bits + root < max_len) {
                    bits++;
                    room = (room << 1) - i32(remaining[bits + root]);
                }
                sub_prefix = prefix;
                sub_offset = end;
                sub_bits = bits;
                if (end + (1u << bits) > cap) return false;
                for (u32 i = 0; i < (1u << bits); i++) table[end + i] = F_INVALID | 1;
                end += 1u << bits;
                table[prefix] = F_SUBTABLE | root | (bits << 8) | (sub_offset << 16);
            }
            u32 step = 1u << (len - root);
            for (u32 i = rev >> root; i < (1u << sub_bits); i += step) table[sub_offset + i] = entry | (len - root);
        }
    }
    return true;
}

struct BitReader {
    const u8* p;
    const u8* end;
    u64 buf = 0;
    u32 cnt = 0;
    u32 overrun = 0;  // zero bytes fed past the end of the input

    void refill() {
        if (end - p >= 8) {
            u64 w;
            __builtin_memcpy(&w, p, 8);  // little-endian hosts only, as both our targets are
            buf |= w << cnt;
            p += (63 - cnt) >> 3;
            cnt |= 56;
        } else {
            while (cnt <= 56) {
                if (p < end) buf |= u64(*p++) << cnt;
                else overrun++;
                cnt += 8;
            }
        }
    }
    // Whether bits past the end of the input have been consumed.
    bool past_end() const { return overrun != 0 && cnt < 8 * overrun; }
    u32 bits(u32 n) const { return u32(buf & ((u64(1) << n) - 1)); }
    void drop(u32 n) { buf >>= n; cnt -= n; }
    u32 take(u32 n) { u32 v = bits(n); drop(n); return v; }
    // Looks up one symbol without consuming it: the entry, and its code length in *len.
    u32 peek(const u32* table, u32 root, u32* len) const {
        u32 e = table[bits(root)];
        if (e & F_SUBTABLE) {
            u32 sub = table[(e >> 16) + (u32(buf >> root) & ((1u << ((e >> 8) & 15)) - 1))];
            *len = root + (sub & 0xFF);
            return sub;
        }
        *len = e & 0xFF;
        return e;
    }
    // Looks up one symbol and consumes it; the caller has refilled enough bits.
    u32 decode(const u32* table, u32 root) {
        u32 len;
        u32 e = peek(table, root, &len);
        drop(len);
        return e;
    }
    // Whole input bytes read so far and not given back.
    usize used_from(const u8* begin) const {
        usize unused = (cnt >> 3) > overrun ? (cnt >> 3) - overrun : 0;
        return usize(p - begin) - unused;
    }
};

struct Tables {
    u32 litlen[LITLEN_CAP];
    u32 dist[DIST_CAP];
    u32 codelen[CODELEN_CAP];
};

InflateStatus read_dynamic(BitReader& br, Tables& t) {
    br.refill();
    u32 hlit = br.take(5) + 257, hdist = br.take(5) + 1, hclen = br.take(4) + 4;
    if (hlit > 286 || hdist > 30) return InflateStatus::BadData;
    u8 cl_lens[19] = {};
    br.refill();
    for (u32 i = 0; i < hclen; i++) {
        if (i == 12) br.refill();  // 14 x 3 bits fit one refill; the last five take another
        cl_lens[CODELEN_ORDER[i]] = u8(br.take(3));
    }
    if (!build_table(Kind::CodeLen, cl_lens, 19, CODELEN_ROOT, t.codelen, CODELEN_CAP)) return InflateStatus::BadData;
    u8 lens[286 + 30];
    u32 total = hlit + hdist, i = 0;
    while (i < total) {
        if (br.past_end()) return InflateStatus::Truncated;
        br.refill();
        u32 e = br.decode(t.codelen, CODELEN_ROOT);
        if (e & F_INVALID) return InflateStatus::BadData;
        u32 sym = e >> 16;
        if (sym < 16) { lens[i++] = u8(sym); continue; }
        u32 repeat;
        u8 value = 0;
        if (sym == 16) {
            if (i == 0) return InflateStatus::BadData;
            value = lens[i - 1];
            repeat = 3 + br.take(2);
        } else if (sym == 17) {
            repeat = 3 + br.take(3);
        } else {
            repeat = 11 + br.take(7);
        }
        if (repeat > total - i) return InflateStatus::BadData;
        while (repeat--) lens[i++] = value;
    }
    if (br.past_end()) return InflateStatus::Truncated;
    if (lens[256] == 0) return InflateStatus::BadData;  // no end-of-block code
    if (!build_table(Kind::LitLen, lens, hlit, LITLEN_ROOT, t.litlen, LITLEN_CAP)) return InflateStatus::BadData;
    if (!build_table(Kind::Dist, lens + hlit, hdist, DIST_ROOT, t.dist, DIST_CAP)) return InflateStatus::BadData;
    return InflateStatus::Ok;
}

void build_fixed(Tables& t) {
    u8 lens[288];
    for (u32 i = 0; i < 144; i++) lens[i] = 8;
    for (u32 i = 144; i < 256; i++) lens[i] = 9;
    for (u32 i = 256; i < 280; i++) lens[i] = 7;
    for (u32 i = 280; i < 288; i++) lens[i] = 8;
    build_table(Kind::LitLen, lens, 288, LITLEN_ROOT, t.litlen, LITLEN_CAP);
    u8 dl[32];
    for (u32 i = 0; i < 32; i++) dl[i] = 5;
    build_table(Kind::Dist, dl, 32, DIST_ROOT, t.dist, DIST_CAP);
}

// The fast loop's room: the longest match plus the 16 bytes its copy may write past it.
constexpr usize FAST_ROOM = 258 + 16;

inline u64 load64(const u8* p) { u64 w; __builtin_memcpy(&w, p, 8); return w; }
inline void store64(u8* p, u64 w) { __builtin_memcpy(p, &w, 8); }

// Copies a match of `len` bytes from `dist` back, writing up to 16 bytes past its end.
inline void copy_match_fast(u8* dst, usize dist, u32 len) {
    const u8* src = dst - dist;
    if (dist >= 8) {
        // Each word reads only bytes written before it (dist >= 8), so overlap is fine.
        store64(dst, load64(src));
        store64(dst + 8, load64(src + 8));
        for (u32 i = 16; i < len; i += 8) store64(dst + i, load64(src + i));
    } else if (dist == 1) {
        u64 w = u64(*src) * 0x0101010101010101ull;
        store64(dst, w);
        store64(dst + 8, w);
        for (u32 i = 16; i < len; i += 8) store64(dst + i, w);
    } else {
        for (u32 i = 0; i < len; i++) dst[i] = src[i];
    }
}

enum class Stage : u8 { BlockHeader, Stored, Huffman, Done, Failed };

}  // namespace

struct Inflater::State {
    Tables t;
    BitReader br{nullptr, nullptr};
    const u8* begin = nullptr;  // the input, for consumed()
    Stage stage = Stage::BlockHeader;
    InflateStatus failure = InflateStatus::Ok;
    bool zlib = false, last_block = false, fixed_built = false;
    u32 stored_left = 0;
    u32 match_left = 0, match_dist = 0;  // a match cut short by the end of the buffer
    u32 adler = 1;
    usize consumed = 0;
};

namespace {

using State = Inflater::State;

// The next block's header: its tables, or a stored block's length.
InflateStatus block_header(State& s) {
    BitReader& br = s.br;
    br.refill();
    s.last_block = br.take(1) != 0;
    u32 type = br.take(2);
    if (br.past_end()) return InflateStatus::Truncated;
    if (type == 0) {
        // Stored: drop to a byte boundary and give back the whole bytes still buffered.
        br.drop(br.cnt & 7);
        u32 buffered = br.cnt >> 3;
        if (buffered < br.overrun) return InflateStatus::Truncated;
        br.p -= buffered - br.overrun;
        br.buf = 0;
        br.cnt = 0;
        br.overrun = 0;
        if (br.end - br.p < 4) return InflateStatus::Truncated;
        u32 len = u32(br.p[0]) | (u32(br.p[1]) << 8);
        u32 nlen = u32(br.p[2]) | (u32(br.p[3]) << 8);
        br.p += 4;
        if ((len ^ 0xFFFF) != nlen) return InflateStatus::BadData;
        if (usize(br.end - br.p) < len) return InflateStatus::Truncated;
        s.stored_left = len;
        s.stage = Stage::Stored;
        return InflateStatus::Ok;
    }
    if (type == 3) return InflateStatus::BadData;
    if (type == 1) {
        if (!s.fixed_built) { build_fixed(s.t); s.fixed_built = true; }
    } else {
        s.fixed_built = false;
        InflateStatus st = read_dynamic(br, s.t);
        if (st != InflateStatus::Ok) return st;
    }
    s.stage = Stage::Huffman;
    return InflateStatus::Ok;
}

// The symbols of one Huffman block into out[pos, end): Ok at its end (stage BlockHeader again),
// OutputFull when the buffer is full first.
InflateStatus huffman_block(State& s, u8* out, usize& pos, usize end) {
    const u32* litlen = s.t.litlen;
    const u32* distt = s.t.dist;
    BitReader& br = s.br;
    if (s.match_left) {
        u32 n = u32(min(usize(s.match_left), end - pos));
        for (u32 i = 0; i < n; i++, pos++) out[pos] = out[pos - s.match_dist];
        s.match_left -= n;
        if (s.match_left) return InflateStatus::OutputFull;
    }

    // Fast loop: the bit buffer and the output in locals (stores through a byte pointer could
    // otherwise alias them), one refill a symbol or pair of literals.
    if (end - pos >= FAST_ROOM && br.end - br.p >= 8) {
        u8* o = out + pos;
        u8* const o_stop = out + end - FAST_ROOM;
        const u8* p = br.p;
        const u8* const p_stop = br.end - 8;
        u64 buf = br.buf;
        u32 cnt = br.cnt;
        InflateStatus st = InflateStatus::OutputFull;
        bool block_ended = false;
        constexpr u32 LMASK = (1u << LITLEN_ROOT) - 1, DMASK = (1u << DIST_ROOT) - 1;
        while (o <= o_stop && p <= p_stop) {
            buf |= load64(p) << cnt;
            p += (63 - cnt) >> 3;
            cnt |= 56;
            u32 e = litlen[buf & LMASK];
            if (e & F_SUBTABLE) {
                buf >>= LITLEN_ROOT;
                cnt -= LITLEN_ROOT;
                e = litlen[(e >> 16) + (u32(buf) & ((1u << ((e >> 8) & 15)) - 1))];
            }
            buf >>= e & 0xFF;
            cnt -= e & 0xFF;
            if (e & F_LITERAL) {
                *o++ = u8(e >> 16);
                // At least 41 bits are left: enough for a second literal from the root table.
                u32 e2 = litlen[buf & LMASK];
                if ((e2 & (F_LITERAL | F_SUBTABLE)) == F_LITERAL) {
                    buf >>= e2 & 0xFF;
                    cnt -= e2 & 0xFF;
                    *o++ = u8(e2 >> 16);
                }
                continue;
            }
            if (e & F_END) { block_ended = true; break; }
            if (e & F_INVALID) { st = InflateStatus::BadData; break; }
            u32 extra = (e >> 8) & 15;
            u32 len = (e >> 16) + (u32(buf) & ((1u << extra) - 1));
            buf >>= extra;
            cnt -= extra;
            u32 d = distt[buf & DMASK];
            if (d & F_SUBTABLE) {
                buf >>= DIST_ROOT;
                cnt -= DIST_ROOT;
                d = distt[(d >> 16) + (u32(buf) & ((1u << ((d >> 8) & 15)) - 1))];
            }
            buf >>= d & 0xFF;
            cnt -= d & 0xFF;
            if (d & F_INVALID) { st = InflateStatus::BadData; break; }
            u32 dextra = (d >> 8) & 15;
            usize dist = (d >> 16) + (u32(buf) & ((1u << dextra) - 1));
            buf >>= dextra;
            cnt -= dextra;
            if (dist > usize(o - out)) { st = InflateStatus::BadData; break; }
            copy_match_fast(o, dist, len);
            o += len;
        }
        br.p = p;
        br.buf = buf;
        br.cnt = cnt;
        pos = usize(o - out);
        if (block_ended) { s.stage = Stage::BlockHeader; return InflateStatus::Ok; }
        if (st != InflateStatus::OutputFull) return st;
    }

    // Careful loop: near the end of the input or of the buffer.
    for (;;) {
        if (br.past_end()) return InflateStatus::Truncated;
        br.refill();
        u32 len_bits;
        u32 e = br.peek(litlen, LITLEN_ROOT, &len_bits);
        if (e & F_LITERAL) {
            if (pos == end) return InflateStatus::OutputFull;  // the literal stays unread
            br.drop(len_bits);
            out[pos++] = u8(e >> 16);
            continue;
        }
        br.drop(len_bits);
        if (e & F_END) {
            if (br.past_end()) return InflateStatus::Truncated;
            s.stage = Stage::BlockHeader;
            return InflateStatus::Ok;
        }
        if (e & F_INVALID) return InflateStatus::BadData;
        u32 len = (e >> 16) + br.take((e >> 8) & 15);
        u32 d = br.decode(distt, DIST_ROOT);
        if (d & F_INVALID) return InflateStatus::BadData;
        usize dist = (d >> 16) + br.take((d >> 8) & 15);
        if (br.past_end()) return InflateStatus::Truncated;
        if (dist > pos) return InflateStatus::BadData;
        u32 n = u32(min(usize(len), end - pos));
        for (u32 i = 0; i < n; i++, pos++) out[pos] = out[pos - dist];
        if (n < len) {
            s.match_left = len - n;
            s.match_dist = u32(dist);
            return InflateStatus::OutputFull;
        }
    }
}

// Blocks into out[pos, end) until the data ends (Ok) or the buffer is full (OutputFull).
InflateStatus step(State& s, u8* out, usize& pos, usize end) {
    for (;;) {
        InflateStatus st = InflateStatus::Ok;
        switch (s.stage) {
        case Stage::Done:
            return InflateStatus::Ok;
        case Stage::Failed:
            return s.failure;
        case Stage::BlockHeader:
            st = block_header(s);
            break;
        case Stage::Stored: {
            BitReader& br = s.br;
            u32 n = u32(min(usize(s.stored_left), end - pos));
            mem_copy(out + pos, br.p, n);
            pos += n;
            br.p += n;
            s.stored_left -= n;
            if (s.stored_left) return InflateStatus::OutputFull;
            s.stage = Stage::BlockHeader;
            break;
        }
        case Stage::Huffman:
            st = huffman_block(s, out, pos, end);
            break;
        }
        if (st != InflateStatus::Ok) return st;
        if (s.stage == Stage::BlockHeader && s.last_block) {
            s.stage = Stage::Done;
            return InflateStatus::Ok;
        }
    }
}

}  // namespace

Inflater::~Inflater() {
    if (s_) {
        s_->~State();
        mem_free(s_);
    }
}

InflateStatus Inflater::start(Bytes in, bool zlib) {
    if (!s_) {
        void* p = mem_try_alloc(sizeof(State));
        if (!p) return InflateStatus::NoMemory;
        s_ = new (p) State();
    } else {
        *s_ = State();
    }
    State& s = *s_;
    s.zlib = zlib;
    s.begin = in.ptr;
    if (zlib) {
        InflateStatus bad = InflateStatus::Ok;
        if (in.len < 2) {
            bad = InflateStatus::Truncated;
        } else {
            u32 cmf = in.ptr[0], flg = in.ptr[1];
            if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) bad = InflateStatus::BadHeader;
        }
        if (bad != InflateStatus::Ok) {
            s.stage = Stage::Failed;
            s.failure = bad;
            return bad;
        }
        in = in.sub(2);
    }
    s.br = BitReader{in.ptr, in.ptr + in.len};
    return InflateStatus::Ok;
}

InflateStatus Inflater::run(u8* buf, usize* pos_io, usize end) {
    if (!s_) return InflateStatus::NoMemory;
    State& s = *s_;
    if (s.stage == Stage::Done) return InflateStatus::Ok;
    if (s.stage == Stage::Failed) return s.failure;
    usize pos = *pos_io;
    InflateStatus st;
    // In slices, so each is summed for the checksum while it is still in the cache.
    constexpr usize SLICE = usize(1) << 18;
    for (;;) {
        usize from = pos, stop = end - pos > SLICE ? pos + SLICE : end;
        st = step(s, buf, pos, stop);
        if (s.zlib) s.adler = adler32(s.adler, Bytes(buf + from, pos - from));
        if (st != InflateStatus::OutputFull || stop == end) break;
    }
    *pos_io = pos;
    if (st == InflateStatus::Ok) {
        s.consumed = s.br.used_from(s.begin);
        if (s.zlib) {
            Bytes tail(s.begin + s.consumed, usize(s.br.end - s.begin) - s.consumed);
            if (tail.len < 4) {
                st = InflateStatus::Truncated;
            } else {
                u32 want = (u32(tail.ptr[0]) << 24) | (u32(tail.ptr[1]) << 16) | (u32(tail.ptr[2]) << 8) | tail.ptr[3];
                if (s.adler != want) st = InflateStatus::BadChecksum;
                s.consumed += 4;
            }
        }
    }
    if (st != InflateStatus::Ok && st != InflateStatus::OutputFull) {
        s.stage = Stage::Failed;
        s.failure = st;
    }
    return st;
}

usize Inflater::consumed() const { return s_ ? s_->consumed : 0; }

namespace {

// Into a list that starts at min(initial, limit) bytes and doubles up to the limit.
InflateStatus into_list(Bytes in, bool zlib, Vec<u8>& out, usize initial, usize limit, usize* consumed) {
    out.clear();
    Inflater inf;
    InflateStatus st = inf.start(in, zlib);
    if (st != InflateStatus::Ok) return st;
    usize cap = min(initial, limit), pos = 0;
    if (cap == 0) cap = 1;
    if (!out.try_reserve_exact(cap)) return InflateStatus::NoMemory;
    out.resize_uninit(cap);
    if (limit == 0) cap = 0;
    for (;;) {
        st = inf.run(out.data(), &pos, cap);
        if (st != InflateStatus::OutputFull) break;
        if (cap == limit) { st = InflateStatus::OutputLimit; break; }
        usize next = cap > limit / 2 ? limit : cap * 2;
        if (!out.try_reserve_exact(next)) { st = InflateStatus::NoMemory; break; }
        out.resize_uninit(next);
        cap = next;
    }
    if (st != InflateStatus::Ok) {
        out.clear();
        return st;
    }
    out.truncate(pos);
    if (consumed) *consumed = inf.consumed();
    return InflateStatus::Ok;
}

}  // namespace

InflateStatus deflate_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit, usize* consumed) {
    return into_list(in, false, out, initial, limit, consumed);
}

InflateStatus zlib_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit) {
    return into_list(in, true, out, initial, limit, nullptr);
}

InflateStatus zlib_decompress_into(Bytes in, MutBytes out, usize* written) {
    Inflater inf;
    InflateStatus st = inf.start(in, true);
    if (st != InflateStatus::Ok) return st;
    usize pos = 0;
    st = inf.run(out.ptr, &pos, out.len);
    if (st == InflateStatus::OutputFull) st = InflateStatus::OutputLimit;
    if (written) *written = st == InflateStatus::Ok ? pos : 0;
    return st;
}

namespace {

constexpr u32 ADLER_MOD = 65521;
constexpr usize ADLER_NMAX = 5552;  // the longest run whose sums cannot overflow 32 bits

void adler_scalar(u32& a, u32& b, const u8* p, usize k) {
    while (k >= 8) {
        a += p[0]; b += a; a += p[1]; b += a; a += p[2]; b += a; a += p[3]; b += a;
        a += p[4]; b += a; a += p[5]; b += a; a += p[6]; b += a; a += p[7]; b += a;
        p += 8;
        k -= 8;
    }
    while (k--) { a += *p++; b += a; }
}

}  // namespace

u32 adler32(u32 adler, Bytes data) {
    u32 a = adler & 0xFFFF, b = adler >> 16;
    const u8* p = data.ptr;
    usize n = data.len;
    while (n) {
        usize k = min(n, ADLER_NMAX);
        n -= k;
#if defined(__SSE2__)
        // 16 bytes a step: s1 gains the bytes' sum, s2 gains 16 x (s1 before the step) plus the
        // bytes weighted 16..1.
        usize chunks = k / 16;
        if (chunks) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
            const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
            __m128i v_s1 = zero, v_ps = zero, v_s2 = zero;
            for (usize c = 0; c < chunks; c++) {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * c));
                v_ps = _mm_add_epi32(v_ps, v_s1);
                v_s1 = _mm_add_epi32(v_s1, _mm_sad_epu8(x, zero));
                v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w_lo));
                v_s2 = _mm_add_epi32(v_s2, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w_hi));
            }
            alignas(16) u32 s1[4], ps[4], s2[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(s1), v_s1);
            _mm_store_si128(reinterpret_cast<__m128i*>(ps), v_ps);
            _mm_store_si128(reinterpret_cast<__m128i*>(s2), v_s2);
            u64 bytes = u64(chunks) * 16;
            u64 nb = u64(b) + bytes * a + 16 * (u64(ps[0]) + ps[2]) + s2[0] + s2[1] + s2[2] + s2[3];
            a += s1[0] + s1[2];
            b = u32(nb % ADLER_MOD);
            p += bytes;
            k -= usize(bytes);
        }
#endif
        adler_scalar(a, b, p, k);
        p += k;
        a %= ADLER_MOD;
        b %= ADLER_MOD;
    }
    return (b << 16) | a;
}

}  // namespace base
