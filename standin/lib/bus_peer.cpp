/*
 * Acts as another mod on the shared bus by reading and writing the region at BUS_BASE directly.
 * join claims a slot, and its index is what beat, publish, send_event and call_entry take; publish
 * and send_event store it plus one, which leaves 0 to mean a free export. The functions that
 * search or fill shared tables hold the bus lock, while slot, beat and call_entry do not. Wait for
 * region_ready first, since the others access the region unchecked.
 */
#include "lib/bus_peer.h"

#include <windows.h>

#include <cstring>

#include "host/host.h"

namespace standin::bus_peer {

namespace {

// The areas adjoin: 0x40 plus 64 slots of 88 bytes is 0x1640, and 512 exports of 176 bytes more
// end at 0x17640, where the ring starts.
constexpr uint64_t LOCK = 0x10, READY = 0x18, NEXT_SEQ = 0x20;
constexpr uint64_t SLOTS = 0x40, SLOT_SIZE = 88;
constexpr uint64_t EXPORTS = 0x1640, EXPORT_SIZE = 176, EXPORT_COUNT = 512;
constexpr uint64_t RING = 0x17640, EVENT_SIZE = 512, RING_SLOTS = 256, PAYLOAD_MAX = 448;

std::string field(uint64_t off, size_t width) {
    const char* p = reinterpret_cast<const char*>(BUS_BASE + off);
    // strnlen stops at the width, so a field filled to its last byte without a NUL is still read
    // within bounds.
    return std::string(p, strnlen(p, width));
}
void put_field(uint64_t off, size_t width, const std::string& text) {
    char* p = reinterpret_cast<char*>(BUS_BASE + off);
    std::memset(p, 0, width);
    // One byte is kept for the NUL, so a 48-byte field holds at most 47 bytes of text.
    std::memcpy(p, text.data(), std::min(text.size(), width - 1));
}

// The destructor unlocks on each return path. The lock is not recursive, so a holder must not call
// another function that takes it.
struct Locked {
    Locked() { host_lock_word(&at<uint64_t>(LOCK)); }
    ~Locked() { host_unlock_word(&at<uint64_t>(LOCK)); }
};

}  // namespace

bool region_ready() {
    MEMORY_BASIC_INFORMATION m{};
    // Reading an uncommitted address would fault, so the page state is checked before the magic is
    // compared.
    if (!VirtualQuery(reinterpret_cast<void*>(BUS_BASE), &m, sizeof(m)) || m.State != MEM_COMMIT) return false;
    return std::memcmp(reinterpret_cast<void*>(BUS_BASE), "QUARBUS1", 8) == 0 && at<uint32_t>(READY) == 1;
}

SlotView slot(int i) {
    uint64_t o = SLOTS + uint64_t(i) * SLOT_SIZE;
    return {field(o, 48), at<uint32_t>(o + 48), at<uint64_t>(o + 56), at<uint64_t>(o + 64)};
}

std::vector<ExportView> exports() {
    std::vector<ExportView> out;
    Locked lock;
    for (uint64_t i = 0; i < EXPORT_COUNT; i++) {
        uint64_t o = EXPORTS + i * EXPORT_SIZE;
        if (at<uint16_t>(o) == 0) continue;
        out.push_back({at<uint16_t>(o), at<uint8_t>(o + 2), field(o + 8, 48), field(o + 56, 120)});
    }
    return out;
}

int join(const std::string& name, uint64_t now_ms, uint64_t entry) {
    Locked lock;
    for (int i = 0; i < 64; i++) {
        uint64_t o = SLOTS + uint64_t(i) * SLOT_SIZE;
        if (at<uint32_t>(o + 48) != 0) continue;
        put_field(o, 48, name);
        put_field(o + 72, 16, "9.9");
        at<uint32_t>(o + 48) = 1;
        at<uint64_t>(o + 56) = now_ms;
        at<uint64_t>(o + 64) = entry;
        return i;
    }
    // All 64 slots are taken; the result must not be passed on as a slot index.
    return -1;
}

void beat(int slot, uint64_t now_ms) { at<uint64_t>(SLOTS + uint64_t(slot) * SLOT_SIZE + 56) = now_ms; }

bool publish(int slot, uint8_t kind, const std::string& name, const std::string& text) {
    Locked lock;
    for (uint64_t i = 0; i < EXPORT_COUNT; i++) {
        uint64_t o = EXPORTS + i * EXPORT_SIZE;
        if (at<uint16_t>(o) != 0) continue;
        at<uint16_t>(o) = uint16_t(slot + 1);
        at<uint8_t>(o + 2) = kind;
        put_field(o + 8, 48, name);
        put_field(o + 56, 120, text);
        return true;
    }
    return false;
}

std::vector<uint8_t> ints(std::initializer_list<int64_t> values) {
    std::vector<uint8_t> out;
    for (int64_t v : values) {
        out.push_back(1);
        // Low byte first: 258 becomes the byte 1, then 2, 1 and six zeros, 9 bytes in all.
        for (int b = 0; b < 8; b++) out.push_back(uint8_t(uint64_t(v) >> (8 * b)));
    }
    return out;
}

void send_event(int slot, const std::string& name, const std::vector<uint8_t>& payload) {
    Locked lock;
    uint64_t seq = at<uint64_t>(NEXT_SEQ);
    // The ring wraps: sequence 300 lands in place 44 and overwrites event 44.
    uint64_t o = RING + (seq % RING_SLOTS) * EVENT_SIZE;
    size_t n = std::min<size_t>(payload.size(), PAYLOAD_MAX);
    at<uint64_t>(o) = seq;
    at<uint16_t>(o + 8) = uint16_t(slot + 1);
    at<uint16_t>(o + 10) = uint16_t(n);
    put_field(o + 16, 48, name);
    std::memcpy(reinterpret_cast<void*>(BUS_BASE + o + 64), payload.data(), n);
    // Raised only after the event is complete, so the new number never covers a half-written one.
    at<uint64_t>(NEXT_SEQ) = seq + 1;
}

int32_t call_entry(int i, uint32_t code, const std::string& name) {
    using EntryFn = int32_t (*)(uint32_t, const uint8_t*, uint64_t, const uint8_t*, uint64_t, uint8_t*, uint64_t,
                                uint64_t*);
    uint64_t entry = slot(i).entry;
    // A slot without an entry function gives INT32_MIN instead of a call through null.
    if (entry == 0) return INT32_MIN;
    uint8_t out[16];
    uint64_t len = 0;
    return reinterpret_cast<EntryFn>(entry)(code, reinterpret_cast<const uint8_t*>(name.data()), name.size(), nullptr,
                                            0, out, sizeof out, &len);
}

}  // namespace standin::bus_peer
