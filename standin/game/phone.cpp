/*
 * Plays a renderer whose draw methods, image routines and thread-local context are reached through
 * the game image. A game frame signals the render thread, which calls both draw methods through
 * their table entries and signals back, so whatever function a table entry holds is the one that
 * runs. The routines log their calls in recorders. plant must come before start_render_thread,
 * since the thread takes its thread-local setup from it once, at its start.
 */
#include "game/phone.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "game/game.h"
#include "lib/scenario.h"

namespace standin::phone {

Recorder<Created> created;
Recorder<uint64_t> released;
Recorder<Transition> transitions;
Recorder<Copy> copies;
Recorder<DrawCall> draws;
Recorder<uint64_t> maps;
Recorder<uint64_t> draw_results;

uint16_t Image::width() const { return get<uint16_t>(uint64_t(words) + 56); }
uint16_t Image::height() const { return get<uint16_t>(uint64_t(words) + 58); }
uint8_t Image::format() const { return words[63]; }

namespace {

// Where this program's own accessor of the thread-local array sits; the call instruction the game
// side follows leads here.
constexpr uint64_t TLS_ACCESSOR = 0x119B00;
constexpr uint64_t IMAGE_LAST_FRAME = 0x12;
constexpr uint64_t BLOCK_GFX_CONTEXT = 0x12A8;
constexpr size_t CONTEXT_SIZE = 0x13000;

Setup g_setup;
Image g_target;
alignas(16) uint64_t g_holder[4];
alignas(16) uint8_t g_command_a[0x100];
alignas(16) uint8_t g_command_b[0x100];
alignas(16) uint8_t g_context[CONTEXT_SIZE];
// Read at byte offset 0x12A8 for the context, which is word 0x255 of this array.
alignas(16) uint64_t g_tls_block[0x400];
alignas(16) uint64_t g_tls_array[64];
DWORD g_tls_index = TLS_OUT_OF_INDEXES;

std::atomic<bool> g_drawing{true};
std::atomic<uint32_t> g_slow_ms{0};
// g_finished starts true, so draw_finished does not report a pending draw before any slow one has
// begun.
std::atomic<bool> g_entered{false}, g_finished{true};
HANDLE g_go = nullptr, g_done = nullptr;
std::atomic<bool> g_async{false};

void init_image(Image& im, uint32_t w, uint32_t h, uint8_t format) {
    std::memset(im.words, 0, sizeof im.words);
    put<uint16_t>(uint64_t(im.words) + IMAGE_LAST_FRAME, 1);
    put<uint16_t>(uint64_t(im.words) + 56, uint16_t(w));
    put<uint16_t>(uint64_t(im.words) + 58, uint16_t(h));
    im.words[63] = format;
    // Widened to size_t before multiplying; a 512 x 1024 image takes 2097152 bytes.
    im.pixels.assign(size_t(w) * h * 4, 0);
}

uint64_t draw_a(uint64_t command, uint64_t a2, uint64_t a3, uint64_t a4) {
    draws.add({'A', command, a2, a3, a4});
    if (uint32_t ms = g_slow_ms.load()) {
        // Cleared before g_entered is set, so a thread that has seen the entry cannot read a stale
        // true from the draw before. A draw without delay touches neither flag.
        g_finished = false;
        g_entered = true;
        Sleep(ms);
        g_finished = true;
    }
    return DRAW_A_RESULT;
}
uint64_t draw_b(uint64_t command, uint64_t a2, uint64_t a3, uint64_t a4) {
    draws.add({'B', command, a2, a3, a4});
    return DRAW_B_RESULT;
}

// This build's image description: width, height and format as u32 words.
uint64_t image_desc_fill(uint8_t* desc, uint64_t w, uint64_t h, uint64_t format) {
    put<uint32_t>(uint64_t(desc), uint32_t(w));
    put<uint32_t>(uint64_t(desc) + 4, uint32_t(h));
    put<uint32_t>(uint64_t(desc) + 8, uint32_t(format));
    return 0;
}
uint64_t image_create(uint8_t* desc) {
    uint32_t w = get<uint32_t>(uint64_t(desc)), h = get<uint32_t>(uint64_t(desc) + 4);
    uint32_t format = get<uint32_t>(uint64_t(desc) + 8);
    // Sides from 1 to 4096 are accepted. A refusal is recorded too, with image 0, so both the
    // failed try and a following one show up in order.
    if ((g_setup.refuse_srgb_images && format == 29) || w == 0 || h == 0 || w > 4096 || h > 4096) {
        created.add({0, w, h, format});
        return 0;
    }
    // Images stay allocated for the process: a released one is only recorded, so a use after
    // release shows in the records instead of crashing the scenario.
    Image* im = new Image;
    init_image(*im, w, h, uint8_t(format));
    created.add({uint64_t(im), w, h, format});
    return uint64_t(im);
}
// The map description: the image at +0x30; the data address comes back at +0x00 and the row
// pitch at +0x08.
uint64_t image_map(uint8_t* desc) {
    uint64_t image = get<uint64_t>(uint64_t(desc) + 0x30);
    maps.add(image);
    Image* im = reinterpret_cast<Image*>(image);
    put<uint64_t>(uint64_t(desc), uint64_t(im->pixels.data()));
    // Rows are packed without padding: a width of 512 gives a pitch of 2048 bytes.
    put<uint32_t>(uint64_t(desc) + 8, uint32_t(im->width()) * 4);
    return 1;
}
// image_map hands out the pixel storage itself, so writes are already in place and nothing is left
// to do here.
uint64_t image_unmap(uint8_t*) { return 0; }
uint64_t image_release(uint64_t image) {
    released.add(image);
    return 0;
}
// Marks the image with the frame number plus one, wrapping at 16 bits. In the first draw after
// planting the number is 2, so the mark becomes 3, while a new image still has 1.
uint64_t record_transition(uint64_t context, uint64_t image, uint64_t state, uint64_t mask) {
    transitions.add({image, uint32_t(state), mask});
    // The image's state is current for this frame now.
    put<uint16_t>(image + IMAGE_LAST_FRAME, uint16_t(*game_at<uint16_t>(FRAME_NUMBER) + 1));
    return 0;
}
uint64_t record_copy(uint64_t context, uint64_t destination, uint64_t source) {
    copies.add({context, destination, source});
    Image* d = reinterpret_cast<Image*>(destination);
    Image* s = reinterpret_cast<Image*>(source);
    // Only byte counts are compared, so formats may differ. A mismatch leaves the destination as
    // it was and returns 0, but the try is already recorded.
    if (d->pixels.size() != s->pixels.size()) return 0;
    d->pixels = s->pixels;
    return 1;
}
uint64_t tls_accessor() { return uint64_t(g_tls_array); }

void render_once() {
    ++*game_at<uint16_t>(FRAME_NUMBER);
    using Method = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
    // The entry is read anew for every draw, so a replaced pointer takes effect with the next one.
    // The distinct arguments make a lost or swapped one visible in draws.
    Method a = reinterpret_cast<Method>(*game_at<uint64_t>(DRAW_A_ENTRY));
    draw_results.add(a(uint64_t(g_command_a), 0x1111, 0x2222, 0x3333));
    Method b = reinterpret_cast<Method>(*game_at<uint64_t>(DRAW_B_ENTRY));
    draw_results.add(b(uint64_t(g_command_b), 0x4444, 0x5555, 0x6666));
}

}  // namespace

Image& target() { return g_target; }
uint64_t target_address() { return uint64_t(&g_target); }
uint64_t context_address() { return uint64_t(g_context); }

// Planting again puts the game's own methods back in the table and clears the target, but keeps
// the recorders and the drawing switches.
void plant(const Setup& setup) {
    g_setup = setup;
    init_image(g_target, setup.target_width, setup.target_height, setup.target_format);
    // Both commands point to g_holder, whose second word leads to the one shared target.
    g_holder[1] = uint64_t(&g_target);
    std::memset(g_command_a, 0, sizeof g_command_a);
    std::memset(g_command_b, 0, sizeof g_command_b);
    put<uint64_t>(uint64_t(g_command_a) + 0x88, uint64_t(g_holder));
    g_command_a[0x90] = 0;
    g_command_b[0x34] = 1;
    put<uint64_t>(uint64_t(g_command_b) + 0x70, uint64_t(g_holder));

    place_stub(DRAW_A, (void*)&draw_a);
    place_stub(DRAW_B, (void*)&draw_b);
    *game_at<uint64_t>(DRAW_A_ENTRY) = game_addr(DRAW_A);
    *game_at<uint64_t>(DRAW_B_ENTRY) = game_addr(DRAW_B);
    place_stub(IMAGE_DESC_FILL, (void*)&image_desc_fill);
    place_stub(IMAGE_CREATE, (void*)&image_create);
    place_stub(IMAGE_MAP, (void*)&image_map);
    place_stub(IMAGE_UNMAP, (void*)&image_unmap);
    place_stub(IMAGE_RELEASE, (void*)&image_release);
    place_stub(RECORD_TRANSITION, (void*)&record_transition);
    place_stub(RECORD_COPY, (void*)&record_copy);

    g_tls_block[BLOCK_GFX_CONTEXT / 8] = uint64_t(g_context);
    if (setup.tls_through_accessor) {
        place_stub(TLS_ACCESSOR, (void*)&tls_accessor);
        // Counted from the end of the 5-byte call: 0x119B00 - 0x119AEB = 0x15.
        int32_t rel = int32_t(TLS_ACCESSOR - (TLS_ACCESSOR_CALL + 5));
        uint8_t call[5] = {0xE8};
        std::memcpy(call + 1, &rel, 4);
        plant_bytes(TLS_ACCESSOR_CALL, call, 5);
        g_tls_array[0] = uint64_t(g_tls_block);
    } else {
        // The thread's own array: the block sits in a slot the game allocated, whose index the
        // game keeps in its data.
        plant_bytes(TLS_ACCESSOR_CALL, {0x90, 0x90, 0x90, 0x90, 0x90});
        // Allocated once per process and kept, because the render thread stores its block in this
        // slot only at its start.
        if (g_tls_index == TLS_OUT_OF_INDEXES) g_tls_index = TlsAlloc();
        *game_at<uint32_t>(TLS_SLOT_INDEX) = g_tls_index;
    }
    *game_at<uint16_t>(FRAME_NUMBER) = 1;
}

void start_render_thread() {
    // Both events reset themselves, so each signal releases one wait: one draw per request, one
    // reply per draw.
    g_go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    spawn([] {
        // A thread-local slot can be set only by the thread that owns it, so this runs here and
        // not in plant.
        if (!g_setup.tls_through_accessor) TlsSetValue(g_tls_index, g_tls_block);
        for (;;) {
            WaitForSingleObject(g_go, INFINITE);
            if (g_drawing) render_once();
            // Signalled even when drawing is off; otherwise each game frame would wait out its 10
            // seconds.
            SetEvent(g_done);
        }
    });
    // Takes the single frame callback, replacing any set before. As the callback waits for the
    // draw, the screen is drawn before that frame's input handler is entered.
    set_frame_callback([](uint64_t) {
        if (g_async) return;
        SetEvent(g_go);
        WaitForSingleObject(g_done, 10000);
    });
}

void set_drawing(bool on) { g_drawing = on; }
void set_slow_draw(uint32_t ms) { g_slow_ms = ms; }

// ms counts tries with a sleep of at least a millisecond between them, so the real wait can be
// longer. Only a slow draw sets the flag.
bool wait_draw_entered(uint32_t ms) {
    for (uint32_t waited = 0; waited < ms; waited += 1) {
        if (g_entered) return true;
        Sleep(1);
    }
    return g_entered;
}

// Game frames stop asking for draws from here on, as nothing sets g_async back. g_entered is
// cleared before the signal so that an earlier draw is not taken for this one; wait for the entry
// before trusting draw_finished.
void draw_async() {
    g_async = true;
    g_entered = false;
    SetEvent(g_go);
}

bool draw_finished() { return g_finished; }

}  // namespace standin::phone
