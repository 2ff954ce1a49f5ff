// phone_demo: a mod that only the stand-in's scenarios load. It registers one phone app, "notes",
// whose callbacks write what they receive to the log, so a scenario can follow the app through
// the phone surface: opened when the phone is on screen with a producer attached, each message
// delivered in order, closed when the phone leaves the screen or the mod unloads. A message
// "show:stock" or "show:app" answers through the show flag.
#include "base/fmt.h"
#include "quarn-rt/log.h"
#include "quarn/phone.h"
#include "quarn/registry.h"
#include "quarn/runtime.h"

namespace phone_demo {

using namespace base;
using namespace quarn;

class Notes final : public PhoneApp {
public:
    PhoneAppDescription info() override {
        PhoneAppDescription d;
        d.id = String("notes");
        d.title = String("Notes");
        d.width = 512;
        d.height = 1024;
        return d;
    }
    PhoneContent content() override {
        return {PhoneContentKind::InlinePage,
                String("<!doctype html>\n<title>Notes</title>\n<body style=\"background:#123\">Notes</body>\n")};
    }
    Res<> on_open(const HandlerCtx&, u8&) override {
        quarn_rt::log_line("phone_demo: on_open");
        return {};
    }
    Res<> on_message(const HandlerCtx&, Str text, u8& show) override {
        quarn_rt::log_args("phone_demo: message `{}`", text);
        if (text == Str("show:stock")) show = 0;
        if (text == Str("show:app")) show = 1;
        if (text == Str("fail")) return fail(Error::refused("refused on purpose"));
        return {};
    }
    Res<> on_tick(const HandlerCtx&, u8&) override {
        if (ticks_++ == 0) quarn_rt::log_line("phone_demo: first on_tick");
        return {};
    }
    Res<> on_close(const HandlerCtx&) override {
        quarn_rt::log_line("phone_demo: on_close");
        return {};
    }

private:
    u64 ticks_ = 0;
};

Box<PhoneApp> make_notes() { return Box<PhoneApp>(Box<Notes>::make()); }

void register_mod(Registry& r) { register_phone_app(r, {}, &make_notes); }

}  // namespace phone_demo

namespace quarn {

const ModEntry& carried_mod() {
    static constexpr ModEntry entry{"phone_demo", "1.0", phone_demo::register_mod};
    return entry;
}

}  // namespace quarn
