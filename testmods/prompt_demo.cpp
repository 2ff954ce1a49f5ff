// prompt_demo: a mod that only the stand-in's scenarios load. It registers one action, "open",
// with a button prompt on A, and offers the prompt ("Open", key E) from its start hook for ten
// minutes, so that a scenario can follow the board and the drawn line between two copies.
#include "quarn-rt/log.h"
#include "quarn/prompts.h"
#include "quarn/registry.h"
#include "quarn/runtime.h"
#include "quarn/state.h"

namespace prompt_demo {

using namespace base;
using namespace quarn;

constexpr u64 OFFER_MS = 600000;

Res<> opened(const HandlerCtx&) {
    quarn_rt::log_line("prompt_demo: open");
    return {};
}

Res<> offer(const HandlerCtx& ctx) {
    RuntimeCell& cell = runtime_cell(ctx);
    borrow_exclusive(&cell.borrow);
    bool ok = offer_prompt(cell.rt.prompts, cell.rt.bus, 0, 1, "Open", "E", ctx.now_ms + OFFER_MS, ctx.now_ms);
    release_exclusive(&cell.borrow);
    quarn_rt::log_line(ok ? Str("prompt_demo: offered") : Str("prompt_demo: not offered"));
    return {};
}

void register_mod(Registry& r) {
    register_action(r, "open", Vec<KeyCombo>(), ActionHandler::of(&opened));
    register_prompt(r, 0, 4, Vec<u32>());
    add_start_hook(r, StartHook::of(&offer));
}

}  // namespace prompt_demo

namespace quarn {

const ModEntry& carried_mod() {
    static constexpr ModEntry entry{"prompt_demo", "1.0", prompt_demo::register_mod};
    return entry;
}

}  // namespace quarn
