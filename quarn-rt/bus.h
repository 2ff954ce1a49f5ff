// The bus: one block of shared memory at a fixed address where every mod of this framework in the
// process meets the others. The first mod creates it, later mods join it; each claims a mod slot
// (name, heartbeat, entry address), publishes exports, and shares the event ring, the prompt
// board, the hotkey key masks and the key tap counters. Tables are read and written only under
// the lock word at 0x10 through the host's lock cells; the heartbeat is a plain store.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/host_link.h"

namespace quarn_rt {

using namespace base;

inline constexpr u64 BUS_SIZE = 0x40000;
inline constexpr u64 BUS_BASES[4] = {0x515550000000ull, 0x515560000000ull, 0x515570000000ull, 0x515580000000ull};
inline constexpr u64 MOD_ALIVE_MS = 5000;
inline constexpr usize BUS_MOD_SLOTS = 64;
inline constexpr usize BUS_EXPORTS = 512;
inline constexpr usize BUS_RING = 256;
inline constexpr usize BUS_PAYLOAD_MAX = 448;
inline constexpr u32 BUS_JOIN_ATTEMPTS = 50;
// A region with this bus's magic that is not ready yet is another mod making it: waited on this
// many 1 ms attempts at start-up, never passed over for the next base.
inline constexpr u32 BUS_READY_WAIT_ATTEMPTS = 1000;
// A mod that found no bus at start-up looks again this often.
inline constexpr u64 BUS_RETRY_MS = 1000;

constexpr u64 magic8(const char (&s)[9]) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | u8(s[i]);
    return v;
}
inline constexpr u64 BUS_MAGIC = magic8("QUARBUS1");
inline constexpr u64 PROMPT_MAGIC = magic8("QUARPRM1");
inline constexpr u64 KEYMASK_MAGIC = magic8("QUARCHM1");
inline constexpr u64 TAP_MAGIC = magic8("QUARTAP1");

struct ModSlot {
    char name[48];
    u32 generation;  // 0 never used
    u32 reserved;
    u64 heartbeat;   // owner's now_ms
    u64 entry;       // absolute address of the owner's bus entry
    char version[16];
};
static_assert(sizeof(ModSlot) == 88);

struct BusExport {
    u16 owner;  // slot index + 1; 0 free
    u8 kind;
    u8 reserved[5];
    char name[48];
    char text[120];
};
static_assert(sizeof(BusExport) == 176);

struct BusEventSlot {
    u64 seq;
    u16 sender;  // slot index + 1
    u16 payload_len;
    u32 reserved;
    char name[48];
    u8 payload[448];
};
static_assert(sizeof(BusEventSlot) == 512);

struct HotkeyKeyMaskRecord {
    u64 keys[4];  // bit v % 64 of word v / 64: virtual key v
    u64 stamp_ms;
    u8 reserved[24];
};
static_assert(sizeof(HotkeyKeyMaskRecord) == 64);

struct BusRegion {
    u64 magic;
    u32 version;
    u32 size;
    u64 lock;
    u32 ready;
    u32 reserved0;
    u64 next_event_seq;
    u64 input_hold_until;
    u64 shared_pad_word;
    u64 reserved1;
    ModSlot slots[BUS_MOD_SLOTS];
    BusExport exports[BUS_EXPORTS];
    BusEventSlot ring[BUS_RING];
    u8 reserved2[0x69C0];
    u8 prompt_board[1416];
    u8 reserved3[0x278];
    u64 keymask_magic;
    u8 keymask_reserved[56];
    HotkeyKeyMaskRecord keymask[BUS_MOD_SLOTS];
    u8 reserved4[0x1C0];
    u64 tap_magic;
    u32 taps[256];
    u8 reserved5[0x1F8];
};
static_assert(sizeof(BusRegion) == BUS_SIZE);
static_assert(__builtin_offsetof(BusRegion, slots) == 0x40);
static_assert(__builtin_offsetof(BusRegion, exports) == 0x1640);
static_assert(__builtin_offsetof(BusRegion, ring) == 0x17640);
static_assert(__builtin_offsetof(BusRegion, prompt_board) == 0x3E000);
static_assert(__builtin_offsetof(BusRegion, keymask_magic) == 0x3E800);
static_assert(__builtin_offsetof(BusRegion, keymask) == 0x3E840);
static_assert(__builtin_offsetof(BusRegion, tap_magic) == 0x3FA00);

// Kept in the Runtime. `last_seq` starts at the header's next_event_seq of the join, so events
// sent before this mod joined are never delivered to it.
struct BusAttachment {
    bool attached = false;
    u64 slot = 0;
    BusRegion* region = nullptr;
    u64 last_seq = 0;
};

struct ExportEntry {
    String name;
    u8 kind = 0;
    String text;
};

struct BusModInfo {
    String name;
    String version;
    bool alive;
};

struct BusExportInfo {
    String owner;
    String name;
    String text;
    bool owner_alive;
    u8 kind;
    u16 owner_slot = 0;  // the owner's slot index: two copies of one mod share a name, not a slot
};

struct BusEvent {
    String sender;
    String name;
    Vec<u8> payload;
};

// A text field: the bytes up to the first NUL (or all), empty when they are not UTF-8.
Str fixed_field_str(const char* field, usize width);
// Clears the field and writes at most width - 1 bytes of text, cut back to a character boundary.
void write_fixed_field(char* field, usize width, Str text);

// Used, with a heartbeat (0 is a holder that unloaded), while now - heartbeat (0 when the
// heartbeat lies ahead) is below MOD_ALIVE_MS.
bool slot_alive(const ModSlot& s, u64 now_ms);

// Writes the header of a region this mod just created; ready is stored last.
void bus_region_init(BusRegion* r);

// Joins a bus found at any of the four bases (one being made is waited for), else creates the
// region at the first base that can hold it, and joins it (bus_join). Logs the outcome; without a
// bus the retry of bus_retry_attach is armed.
BusAttachment bus_attach(Str mod_name, Str version, u64 entry, const Vec<ExportEntry>& exports, u64 now_ms);
// Tick while not attached: when start-up found no bus, look again every BUS_RETRY_MS
// (without waiting, and quietly) and join a ready one, or make one where none exists, with the
// name, entry and exports start-up passed.
void bus_retry_attach(BusAttachment& a, u64 now_ms);
// Drops the retry (tests).
void bus_retry_forget();
// The join on a region already found: claims the slot (this mod's old slot by name when its
// holder no longer beats, else a free one), clears this slot's key masks, publishes
// the exports and logs the line with the slot and the other mods running.
BusAttachment bus_join(BusRegion* r, Str mod_name, Str version, u64 entry, const Vec<ExportEntry>& exports, u64 now_ms);

// The region, when one with the right header is already there (cached once found).
Option<BusRegion*> bus_find();
// Sets the cached region (the attachment's own find, or a test's region; null clears it in tests).
void bus_set_cached(BusRegion* r);
// The tap counters, when their magic is (or could be claimed as) "QUARTAP1".
Option<u32*> bus_tap_claim();

Vec<BusModInfo> bus_list_mods(BusRegion* r, u64 now_ms);
Vec<BusExportInfo> bus_list_exports(BusRegion* r, u64 now_ms);
// Replaces this mod's exports by `items`; the number written (items beyond free entries dropped).
usize bus_publish_exports(const BusAttachment& a, const Vec<ExportEntry>& items);
// Moves this mod's first menu export ahead of every other menu export.
bool bus_menu_export_first(const BusAttachment& a);

// Each tick: a plain store of now_ms into the slot's heartbeat.
void bus_heartbeat(const BusAttachment& a, u64 now_ms);
// Unload: exports withdrawn, this slot's key-mask words zeroed, and its entry and heartbeat set to
// 0 so that no other mod calls into this copy or counts it running; the slot stays claimed.
void bus_detach(const BusAttachment& a);

// ---- input hold and the shared pad ----

// How far ahead of now `input_hold_until` may be raised, and the furthest hold a reader believes:
// a longer one (a bad value from any mod) would hold back menus, bound rows and prompts for good.
inline constexpr u64 INPUT_HOLD_MAX_AHEAD_MS = 2000;
// Raises the bus's `input_hold_until` to `until` (atomic maximum), at most INPUT_HOLD_MAX_AHEAD_MS
// past now; nothing without a bus.
void bus_raise_input_hold(u64 until, u64 now_ms);
// Some framework menu holds game input now: the bus is there and its `input_hold_until` lies
// ahead of now, by no more than INPUT_HOLD_MAX_AHEAD_MS.
bool bus_input_held(u64 now_ms);

// A shared pad word counts this long after its stamp.
inline constexpr u64 PAD_SHARE_WINDOW_MS = 250;
// The pad-menu host shares the buttons it reads: stamp (now mod 2^48) in the top 48 bits, the
// XInput button bits below. A plain store.
void bus_share_pad(u64 now_ms, u16 buttons);
// The shared buttons when the word's stamp is at most PAD_SHARE_WINDOW_MS old (0 otherwise, or
// without a bus).
u16 bus_shared_pad_buttons(u64 now_ms);

// ---- calling another mod ----

using BusEntryFn = i32(QUARN_WINAPI*)(u32 code, const u8* name, u64 name_len, const u8* args, u64 args_len, u8* out,
                                      u64 out_capacity, u64* out_len);

enum class BusCallFailure : u8 { None = 0, NoSuchMod, NotAlive, NoEntry, NotCode, Refused };
struct BusCallResult {
    BusCallFailure failure = BusCallFailure::None;
    i32 code = 0;  // the entry's answer, when it was called
    bool ok() const { return failure == BusCallFailure::None; }
};
Str bus_call_failure_text(BusCallFailure f);

// Calls the entry of the first live slot named `target` (else the first used one) with `code`, `name`, no arguments and a
// 16-byte output buffer. The slot must be alive with an entry set, and the entry must lie in
// executable committed memory inside a loaded module's code; otherwise nothing is called. A call
// that answers anything but 0 is refused.
BusCallResult bus_call_mod(BusRegion* r, Str target, u32 code, Str name, u64 now_ms);
// The same for the mod in slot `slot`, which must still be named `target`.
BusCallResult bus_call_slot(BusRegion* r, u64 slot, Str target, u32 code, Str name, u64 now_ms);

// The events sent since the last read (newest 256 at most); `lost` counts the older ones skipped.
Vec<BusEvent> bus_read_events(BusAttachment& a, u64& lost);

}  // namespace quarn_rt
