// The stand-in game's 3D phone: the draw command's method table with the game's own two draw
// methods, the graphics layer's image routines (images live in this program's memory, with pixels
// the copy routine really moves), the thread-local graphics context, the frame number, and a
// render thread that draws the phone's screen once per game frame through the method table, as
// the game's renderer does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/record.h"

namespace standin::phone {

// Game offsets of the measured build.
constexpr uint64_t DRAW_A_ENTRY = 0x61BB488;
constexpr uint64_t DRAW_A = 0x23495A0;
constexpr uint64_t DRAW_B_ENTRY = 0x61BB988;
constexpr uint64_t DRAW_B = 0x118C10;
constexpr uint64_t IMAGE_DESC_FILL = 0x501F4A0;
constexpr uint64_t IMAGE_CREATE = 0x34BEB0;
constexpr uint64_t IMAGE_MAP = 0x5121690;
constexpr uint64_t IMAGE_UNMAP = 0x4E8ABE0;
constexpr uint64_t IMAGE_RELEASE = 0x4FB0380;
constexpr uint64_t TLS_ACCESSOR_CALL = 0x119AE6;
constexpr uint64_t TLS_SLOT_INDEX = 0x6E08B2C;
constexpr uint64_t FRAME_NUMBER = 0xA943AB8;
constexpr uint64_t RECORD_TRANSITION = 0x4DBCE00;
constexpr uint64_t RECORD_COPY = 0x52DD400;

// An image of the graphics layer: the words the game keeps at their fixed places, and this
// program's own pixel storage behind them.
struct Image {
    uint8_t words[0x100];
    std::vector<uint8_t> pixels;  // rows of width x 4 bytes, RGBA
    uint16_t width() const;
    uint16_t height() const;
    uint8_t format() const;
};

struct Setup {
    uint16_t target_width = 512;
    uint16_t target_height = 1024;
    uint8_t target_format = 29;        // sRGB
    bool refuse_srgb_images = true;    // image creation with format 29 fails (the fallback to 28)
    bool tls_through_accessor = true;  // the call instruction the game side follows is planted
};

// Plants the method table, the routines, the context and the screen's render target.
void plant(const Setup& setup = Setup());
// Starts the render thread and makes every game frame draw the screen once (the frame callback
// waits for the draw), while drawing is on.
void start_render_thread();
void set_drawing(bool on);
// While on, the game's own draw method A takes `ms` before it returns, and draw_entered() tells
// when a call is inside it; draw_async asks for one draw without waiting for it.
void set_slow_draw(uint32_t ms);
bool wait_draw_entered(uint32_t ms);
void draw_async();
bool draw_finished();

Image& target();
uint64_t target_address();

struct Transition {
    uint64_t image;
    uint32_t state;
    uint64_t mask;
};
struct Copy {
    uint64_t context;
    uint64_t destination;
    uint64_t source;
};
struct Created {
    uint64_t image;  // 0 when refused
    uint32_t width, height, format;
};
struct DrawCall {
    char method;  // 'A' or 'B'
    uint64_t command, a2, a3, a4;
};
extern Recorder<Created> created;
extern Recorder<uint64_t> released;
extern Recorder<Transition> transitions;
extern Recorder<Copy> copies;
extern Recorder<DrawCall> draws;
extern Recorder<uint64_t> maps;
uint64_t context_address();
// The values the game's own draw methods return (the hooks must pass them on).
constexpr uint64_t DRAW_A_RESULT = 0xA11A;
constexpr uint64_t DRAW_B_RESULT = 0xB22B;
// What each render-thread call through the table returned, in order.
extern Recorder<uint64_t> draw_results;

}  // namespace standin::phone
