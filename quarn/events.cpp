#include "quarn/events.h"

#include "quarn-rt/bus.h"
#include "quarn-rt/log.h"
#include "quarn/runtime.h"
#include "quarn/state.h"

namespace quarn {

using namespace quarn_rt;

void pump_events(FrameworkState& s, u64 now_ms) {
    (void)now_ms;
    u64 lost = 0;
    borrow_exclusive(&s.cell.borrow);
    Vec<BusEvent> events = bus_read_events(s.cell.rt.bus, lost);
    release_exclusive(&s.cell.borrow);
    if (lost == 0) {
        s.events.loss_reported = false;
    } else if (!s.events.loss_reported) {
        log_args("events: {} event(s) from other mods were overwritten before this mod read them", lost);
        s.events.loss_reported = true;
    }
    // No subscription, speech board or local event is registered yet: the events end here.
}

}  // namespace quarn
