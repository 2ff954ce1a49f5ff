// A third participant on the bus, written from the region's tables alone: it claims a
// mod slot, beats, publishes exports, writes events into the ring and calls other mods' entries,
// taking the bus lock through the host's lock operations as every mod does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace standin::bus_peer {

constexpr uint64_t BUS_BASE = 0x515550000000ull;

template <class T> T& at(uint64_t off) { return *reinterpret_cast<T*>(BUS_BASE + off); }
bool region_ready();

struct SlotView {
    std::string name;
    uint32_t generation;
    uint64_t heartbeat, entry;
};
SlotView slot(int i);

struct ExportView {
    uint16_t owner;
    uint8_t kind;
    std::string name, text;
};
std::vector<ExportView> exports();

// Claims the first unused slot: name, version, generation 1, heartbeat, entry. -1 when none.
int join(const std::string& name, uint64_t now_ms, uint64_t entry = 0);
void beat(int slot, uint64_t now_ms);
// Takes the first free export entry for this slot.
bool publish(int slot, uint8_t kind, const std::string& name, const std::string& text);

// An encoded value list of integers (tag 1) and texts (tag 4).
std::vector<uint8_t> ints(std::initializer_list<int64_t> values);
// Writes one event into the ring at next_event_seq and advances it (sender = slot + 1).
void send_event(int slot, const std::string& name, const std::vector<uint8_t>& payload);

// Calls the entry stored in slot `i` with `code` and `name`, no arguments, a 16-byte output.
int32_t call_entry(int i, uint32_t code, const std::string& name);

}  // namespace standin::bus_peer
