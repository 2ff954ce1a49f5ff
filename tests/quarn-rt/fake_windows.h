// Windows structures built in test memory: PE32+ images with export tables, a process loader
// list for the native stand-in of the environment block, and game import cells behind a
// GameTable. The product's walkers read them exactly as they read the real ones.
#pragma once
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarn-rt/files.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/win32.h"

namespace fake_windows {

// Zeroed, readable, writable and executable memory.
class Block {
public:
    explicit Block(size_t n) : n_(n) {
        p_ = static_cast<uint8_t*>(mmap(nullptr, n, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Block() { munmap(p_, n_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    uint8_t* data() const { return p_; }
    uint64_t addr() const { return reinterpret_cast<uint64_t>(p_); }

private:
    uint8_t* p_;
    size_t n_;
};

// A PE32+ image whose export table holds the exports added before build().
class Image {
public:
    static constexpr uint32_t DIR = 0x1000, DIR_SIZE = 0x2000;
    static constexpr uint32_t AOF = 0x1100, AON = 0x1400, AONO = 0x1700, STRINGS = 0x1A00, CODE = 0x4000;

    Image() : mem_(0x10000) {}
    uint64_t base() const { return mem_.addr(); }
    uint8_t* data() const { return mem_.data(); }

    // `name` jumps to `fn`; returns the address module_export should answer.
    uint64_t export_fn(const std::string& name, const void* fn) {
        uint32_t rva = CODE + 16 * code_++;
        uint8_t* p = data() + rva;
        p[0] = 0x48, p[1] = 0xB8;  // movabs rax, fn
        uint64_t target = reinterpret_cast<uint64_t>(fn);
        std::memcpy(p + 2, &target, 8);
        p[10] = 0xFF, p[11] = 0xE0;  // jmp rax
        add(name, rva, -1);
        return base() + rva;
    }
    // `name` at a plain offset (0 for a function offset of 0).
    void export_rva(const std::string& name, uint32_t rva, int ordinal = -1) { add(name, rva, ordinal); }
    // `name` forwards to "module.function".
    void export_forward(const std::string& name, const std::string& target) {
        add(name, put_string(target), -1);
    }
    // A name table entry of 0, which the scan skips.
    void null_name() { names_.push_back({"", 0, -1, true}); }
    void build() {
        uint8_t* b = data();
        b[0] = 'M', b[1] = 'Z';
        put32(0x3C, 0x80);
        std::memcpy(b + 0x80, "PE\0\0", 4);
        put16(0x98, magic);
        put32(0x98 + 0x6C, 16);
        put32(0x98 + 0x70, DIR);
        put32(0x98 + 0x74, DIR_SIZE);
        put32(DIR + 0x14, uint32_t(functions_.size()) + extra_functions);
        put32(DIR + 0x18, uint32_t(names_.size()));
        put32(DIR + 0x1C, AOF);
        put32(DIR + 0x20, AON);
        put32(DIR + 0x24, AONO);
        for (size_t i = 0; i < functions_.size(); i++) put32(AOF + 4 * uint32_t(i), functions_[i]);
        for (size_t i = 0; i < names_.size(); i++) {
            const Name& n = names_[i];
            put32(AON + 4 * uint32_t(i), n.null ? 0 : put_string(n.name));
            put16(AONO + 2 * uint32_t(i), uint16_t(n.ordinal));
        }
    }
    // A section table after a 0xF0-byte optional header; `executable` sets the execute flag.
    void add_section(uint32_t rva, uint32_t size, bool executable) {
        uint8_t* b = data();
        uint16_t n = 0;
        std::memcpy(&n, b + 0x86, 2);
        put16(0x94, 0xF0);
        uint32_t at = 0x80 + 0x18 + 0xF0 + 40 * uint32_t(n);
        put32(at + 8, size);
        put32(at + 12, rva);
        put32(at + 36, executable ? 0x60000020u : 0x40000040u);
        put16(0x86, uint16_t(n + 1));
    }
    static constexpr uint32_t SIZE = 0x10000;
    uint16_t magic = 0x20B;
    uint32_t extra_functions = 0;

private:
    struct Name {
        std::string name;
        uint32_t rva;
        int ordinal;
        bool null;
    };
    void add(const std::string& name, uint32_t rva, int ordinal) {
        if (ordinal < 0) {
            ordinal = int(functions_.size());
            functions_.push_back(rva);
        }
        names_.push_back({name, rva, ordinal, false});
    }
    uint32_t put_string(const std::string& s) {
        uint32_t at = STRINGS + strings_;
        std::memcpy(data() + at, s.c_str(), s.size() + 1);
        strings_ += uint32_t(s.size()) + 1;
        return at;
    }
    void put16(uint32_t at, uint16_t v) { std::memcpy(data() + at, &v, 2); }
    void put32(uint32_t at, uint32_t v) { std::memcpy(data() + at, &v, 4); }

    Block mem_;
    std::vector<uint32_t> functions_;
    std::vector<Name> names_;
    uint32_t strings_ = 0;
    uint32_t code_ = 0;
};

// The environment block, loader data and the in-memory-order module list.
class Loader {
public:
    Loader() : peb_(0x100), ldr_(0x100) {
        uint64_t l = ldr_.addr();
        std::memcpy(peb_.data() + 0x18, &l, 8);
        relink();
    }
    ~Loader() { quarn_rt::set_native_peb(0); }
    void add(const std::u16string& name, uint64_t base, uint32_t size_of_image = 0) {
        auto e = std::make_unique<Entry>();
        e->name = name;
        std::memset(e->raw, 0, sizeof e->raw);
        std::memcpy(e->raw + 0x30, &base, 8);
        std::memcpy(e->raw + 0x40, &size_of_image, 4);
        uint16_t len = uint16_t(2 * name.size());
        std::memcpy(e->raw + 0x58, &len, 2);
        uint64_t buf = reinterpret_cast<uint64_t>(e->name.data());
        std::memcpy(e->raw + 0x60, &buf, 8);
        entries_.push_back(std::move(e));
        relink();
    }
    // The last entry's forward link goes back to the first entry instead of the head.
    void make_loop() {
        uint64_t first = link(0);
        std::memcpy(entries_.back()->raw + 0x10, &first, 8);
    }
    void install() { quarn_rt::set_native_peb(peb_.addr()); }
    uint64_t peb() const { return peb_.addr(); }

private:
    struct Entry {
        std::u16string name;
        uint8_t raw[0x80];
    };
    uint64_t head() const { return ldr_.addr() + 0x20; }
    uint64_t link(size_t i) const { return reinterpret_cast<uint64_t>(entries_[i]->raw + 0x10); }
    void relink() {
        uint64_t h = head();
        uint64_t first = entries_.empty() ? h : link(0);
        std::memcpy(ldr_.data() + 0x20, &first, 8);
        for (size_t i = 0; i < entries_.size(); i++) {
            uint64_t next = i + 1 < entries_.size() ? link(i + 1) : h;
            std::memcpy(entries_[i]->raw + 0x10, &next, 8);
        }
    }
    Block peb_, ldr_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The game's import cells: a small game image and a GameTable whose slots point into it.
class GameImports {
public:
    GameImports() : image_(0x1000) {
        std::memcpy(table_.magic, "QUARGTB1", 8);
        table_.version = 1;
        activate();
    }
    // Points the link's game base and the valid game table at this one again.
    void activate() {
        QUARN_LINK.game_base = image_.addr();
        quarn_rt::statics().game_table = &table_;
    }
    ~GameImports() { quarn_rt::statics().game_table = nullptr; }
    // Slot `slot` (in IMPORT_SLOT_NAMES order) answers `fn`; null leaves a cell of 0.
    void set(size_t slot, const void* fn) {
        uint32_t off = uint32_t(8 * (slot + 1));
        table_.import_slots[slot] = off;
        uint64_t v = reinterpret_cast<uint64_t>(fn);
        std::memcpy(image_.data() + off, &v, 8);
    }
    void set(const char* name, const void* fn) {
        for (size_t i = 0; i < quarn_rt::IMPORT_SLOT_COUNT; i++)
            if (quarn_rt::IMPORT_SLOT_NAMES[i].function == base::Str(name)) set(i, fn);
    }
    void clear_slot(size_t slot) { table_.import_slots[slot] = 0; }
    quarn_rt::GameTable& table() { return table_; }

private:
    Block image_;
    quarn_rt::GameTable table_{};
};

// VirtualQueryEx over a list of regions (any other address is a free page), with the pseudo
// handle GetCurrentProcess gives; the queries are counted.
struct Region {
    uint64_t base, size;
    uint32_t state, protect;
};
inline std::vector<Region> regions;
inline int region_queries = 0;

inline constexpr uint32_t COMMIT = 0x1000, RESERVE = 0x2000, FREE = 0x10000;
inline constexpr uint32_t READWRITE = 0x04, NOACCESS = 0x01, GUARD = 0x100, EXECUTE_READ = 0x20;

__attribute__((ms_abi)) inline uint64_t fake_virtual_query_ex(void* process, const void* address, void* info,
                                                               uint64_t size) {
    region_queries++;
    if (process != reinterpret_cast<void*>(~uintptr_t(0)) || size != 48) return 0;
    uint64_t a = reinterpret_cast<uint64_t>(address);
    uint8_t mbi[48] = {};
    Region r{a & ~0xFFFull, 0x1000, FREE, NOACCESS};
    for (const Region& g : regions)
        if (a >= g.base && a - g.base < g.size) r = g;
    std::memcpy(mbi + 0, &r.base, 8);
    std::memcpy(mbi + 24, &r.size, 8);
    std::memcpy(mbi + 32, &r.state, 4);
    std::memcpy(mbi + 36, &r.protect, 4);
    std::memcpy(info, mbi, 48);
    return 48;
}
__attribute__((ms_abi)) inline void* fake_current_process() { return reinterpret_cast<void*>(~uintptr_t(0)); }

// Every late-bound cache and table forgotten, no environment block and no game table.
inline void forget_all() {
    quarn_rt::files_forget_functions();
    quarn_rt::guard_forget();
    quarn_rt::win32_table_forget();
    quarn_rt::set_native_peb(0);
    quarn_rt::statics().game_table = nullptr;
}

}  // namespace fake_windows
