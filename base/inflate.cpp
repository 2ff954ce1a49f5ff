// Table-driven DEFLATE decoding. Each Huffman code is looked up with one index of its low bits
// into a root table (10 bits for literals/lengths, 8 for distances); longer codes continue in a
// sub-table the root entry points at. The bit buffer is refilled eight bytes at a time while the
// input allows it, so one refill covers a whole length/distance pair (at most 48 bits).
#include "base/inflate.h"

#include "base/mem.h"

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
    // Looks up one symbol; the caller has refilled enough bits.
    u32 decode(const u32* table, u32 root) {
        u32 e = table[bits(root)];
        if (e & F_SUBTABLE) {
            drop(root);
            e = table[(e >> 16) + bits((e >> 8) & 15)];
        }
        drop(e & 0xFF);
        return e;
    }
};

struct Tables {
    u32 litlen[LITLEN_CAP];
    u32 dist[DIST_CAP];
    u32 codelen[CODELEN_CAP];
};

struct Output {
    Vec<u8>& v;
    usize pos = 0;
    usize cap = 0;
    usize limit;

    // Makes room for `need` more bytes, doubling up to the limit.
    InflateStatus reserve(usize need) {
        usize want;
        if (__builtin_add_overflow(pos, need, &want) || want > limit) return InflateStatus::OutputLimit;
        if (want <= cap) return InflateStatus::Ok;
        usize next = cap;
        while (next < want) next = next > limit / 2 ? limit : next * 2;
        if (!v.try_reserve_exact(next)) return InflateStatus::NoMemory;
        v.resize_uninit(next);
        cap = next;
        return InflateStatus::Ok;
    }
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

InflateStatus inflate_block(BitReader& br, const Tables& t, Output& o) {
    u8* out = o.v.data();
    for (;;) {
        if (br.past_end()) return InflateStatus::Truncated;
        br.refill();
        u32 e = br.decode(t.litlen, LITLEN_ROOT);
        if (e & F_LITERAL) {
            if (o.pos == o.cap) {
                InflateStatus s = o.reserve(1);
                if (s != InflateStatus::Ok) return s;
                out = o.v.data();
            }
            out[o.pos++] = u8(e >> 16);
            continue;
        }
        if (e & F_END) return InflateStatus::Ok;
        if (e & F_INVALID) return InflateStatus::BadData;
        u32 len = (e >> 16) + br.take((e >> 8) & 15);
        u32 d = br.decode(t.dist, DIST_ROOT);
        if (d & F_INVALID) return InflateStatus::BadData;
        usize dist = (d >> 16) + br.take((d >> 8) & 15);
        if (dist > o.pos) return InflateStatus::BadData;
        if (o.cap - o.pos < usize(len) + 8) {
            InflateStatus s = o.reserve(usize(len) + 8 <= o.limit - o.pos ? len + 8 : len);
            if (s != InflateStatus::Ok) return s;
            out = o.v.data();
        }
        u8* dst = out + o.pos;
        const u8* src = dst - dist;
        if (dist >= 8 && o.cap - o.pos >= usize(len) + 8) {
            // Whole words; the last may write up to 7 bytes past the match, inside the buffer.
            for (u32 i = 0; i < len; i += 8) __builtin_memcpy(dst + i, src + i, 8);
        } else if (dist == 1) {
            mem_set(dst, *src, len);
        } else {
            for (u32 i = 0; i < len; i++) dst[i] = src[i];
        }
        o.pos += len;
    }
}

}  // namespace

InflateStatus deflate_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit, usize* consumed) {
    out.clear();
    Output o{out, 0, 0, limit};
    usize first = min(initial, limit);
    if (first == 0) first = 1;
    if (limit > 0) {
        if (!out.try_reserve_exact(first)) return InflateStatus::NoMemory;
        out.resize_uninit(first);
        o.cap = first;
    }
    Tables* t = static_cast<Tables*>(mem_try_alloc(sizeof(Tables)));
    if (!t) return InflateStatus::NoMemory;
    BitReader br{in.ptr, in.ptr + in.len};
    InflateStatus st = InflateStatus::Ok;
    bool fixed_built = false;
    for (;;) {
        br.refill();
        u32 final = br.take(1);
        u32 type = br.take(2);
        if (br.past_end()) { st = InflateStatus::Truncated; break; }
        if (type == 0) {
            // Stored: drop to a byte boundary and give back the whole bytes still buffered.
            br.drop(br.cnt & 7);
            u32 buffered = br.cnt >> 3;
            if (buffered < br.overrun) { st = InflateStatus::Truncated; break; }
            br.p -= buffered - br.overrun;
            br.buf = 0;
            br.cnt = 0;
            br.overrun = 0;
            if (br.end - br.p < 4) { st = InflateStatus::Truncated; break; }
            u32 len = u32(br.p[0]) | (u32(br.p[1]) << 8);
            u32 nlen = u32(br.p[2]) | (u32(br.p[3]) << 8);
            br.p += 4;
            if ((len ^ 0xFFFF) != nlen) { st = InflateStatus::BadData; break; }
            if (usize(br.end - br.p) < len) { st = InflateStatus::Truncated; break; }
            if (len) {
                st = o.reserve(len);
                if (st != InflateStatus::Ok) break;
                mem_copy(out.data() + o.pos, br.p, len);
                o.pos += len;
                br.p += len;
            }
        } else if (type == 3) {
            st = InflateStatus::BadData;
            break;
        } else {
            if (type == 1) {
                if (!fixed_built) { build_fixed(*t); fixed_built = true; }
            } else {
                fixed_built = false;
                st = read_dynamic(br, *t);
                if (st != InflateStatus::Ok) break;
            }
            st = inflate_block(br, *t, o);
            if (st != InflateStatus::Ok) break;
            if (br.past_end()) { st = InflateStatus::Truncated; break; }
        }
        if (final) break;
    }
    mem_free(t);
    if (st != InflateStatus::Ok) {
        out.clear();
        return st;
    }
    out.truncate(o.pos);
    if (consumed) {
        // Bytes read from the input, less the whole bytes still unused in the buffer.
        usize unused = (br.cnt >> 3) > br.overrun ? (br.cnt >> 3) - br.overrun : 0;
        *consumed = usize(br.p - in.ptr) - unused;
    }
    return InflateStatus::Ok;
}

InflateStatus zlib_decompress(Bytes in, Vec<u8>& out, usize initial, usize limit) {
    out.clear();
    if (in.len < 2) return InflateStatus::Truncated;
    u32 cmf = in.ptr[0], flg = in.ptr[1];
    if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) return InflateStatus::BadHeader;
    usize used = 0;
    InflateStatus st = deflate_decompress(in.sub(2), out, initial, limit, &used);
    if (st != InflateStatus::Ok) return st;
    Bytes tail = in.sub(2 + used);
    if (tail.len < 4) { out.clear(); return InflateStatus::Truncated; }
    u32 want = (u32(tail.ptr[0]) << 24) | (u32(tail.ptr[1]) << 16) | (u32(tail.ptr[2]) << 8) | tail.ptr[3];
    if (adler32(1, out.span()) != want) { out.clear(); return InflateStatus::BadChecksum; }
    return InflateStatus::Ok;
}

u32 adler32(u32 adler, Bytes data) {
    constexpr u32 MOD = 65521;
    constexpr usize NMAX = 5552;  // the longest run whose sums cannot overflow 32 bits
    u32 a = adler & 0xFFFF, b = adler >> 16;
    const u8* p = data.ptr;
    usize n = data.len;
    while (n) {
        usize k = min(n, NMAX);
        n -= k;
        while (k >= 8) {
            a += p[0]; b += a; a += p[1]; b += a; a += p[2]; b += a; a += p[3]; b += a;
            a += p[4]; b += a; a += p[5]; b += a; a += p[6]; b += a; a += p[7]; b += a;
            p += 8;
            k -= 8;
        }
        while (k--) { a += *p++; b += a; }
        a %= MOD;
        b %= MOD;
    }
    return (b << 16) | a;
}

}  // namespace base
