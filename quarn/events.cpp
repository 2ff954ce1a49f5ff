#include "quarn/events.h"

#include "base/fmt.h"
#include "quarn-rt/bus.h"
#include "quarn/bus_values.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn/profile.h"
#include "quarn/registry.h"
#include "quarn/runtime.h"
#include "quarn/state.h"

namespace quarn {

using namespace quarn_rt;

void subscribe_event(Registry& r, Str name, EventHandler handler) {
    Subscription sub;
    sub.name = String(name);
    sub.handler = move(handler);
    r.subscriptions.push(move(sub));
}

void queue_local_event(const HandlerCtx& ctx, Str name, const Vec<Value>& values) {
    quarn_rt::BusEvent e;
    e.name = String(name);
    e.payload = bus_encode(values);
    borrow_exclusive(ctx.borrow);
    runtime_cell(ctx).rt.local_events.push(move(e));
    release_exclusive(ctx.borrow);
}

void pump_events(FrameworkState& s, u64 now_ms) {
    u64 lost = 0;
    borrow_exclusive(&s.cell.borrow);
    Vec<quarn_rt::BusEvent> pending = move(s.cell.rt.local_events);
    s.cell.rt.local_events = Vec<quarn_rt::BusEvent>();
    Vec<quarn_rt::BusEvent> from_bus = bus_read_events(s.cell.rt.bus, lost);
    release_exclusive(&s.cell.borrow);
    for (quarn_rt::BusEvent& e : from_bus) pending.push(move(e));
    if (lost == 0) {
        s.events.loss_reported = false;
    } else if (!s.events.loss_reported) {
        log_args("events: {} event(s) from other mods were overwritten before this mod read them", lost);
        s.events.loss_reported = true;
    }
    HandlerCtx ctx = handler_ctx(s, now_ms);
    for (quarn_rt::BusEvent& e : pending) {
        Option<Vec<Value>> values = bus_decode(e.payload.span());
        if (!values) continue;
        BusEvent event{move(e.name), move(e.sender), move(*values)};
        if (event.name.str().eq("quarn.speech")) {
            // Lines taken out here have shown no help text yet: they are simply dropped.
            Vec<ActiveLine> taken;
            SpeechSwitches sw{s.speech.enabled != 0, s.speech.ambient != 0};
            dispatch_speech_command(s.speech_board, sw, event.sender, event.values, now_ms, taken);
        }
        for (Subscription& sub : s.subscriptions) {
            if (!sub.name.str().eq("*") && !sub.name.str().eq(event.name.str())) continue;
            u64 start = s.settings.profile_actions ? clock_us() : 0;
            Res<> r = sub.handler(ctx, event);
            if (r.is_err()) log_args("event `{}` handler failed: {}", event.name, r.error());
            if (s.settings.profile_actions) profile_sample(&s.cell.borrow, format("event:{}", sub.name).str(), start);
        }
    }
}

}  // namespace quarn
