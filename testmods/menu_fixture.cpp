// The mod of menu_fixture.dll: the same framework as brennik.dll, carrying a small mod whose menu
// has rows to move through, so that the stand-in scenarios can work a menu through a real DLL
// before brennik's own menu exists. One menu on F7: "Level" (an Int row 0..9 that the mod refuses
// above 5), "Shield" (a toggle), then 22 action rows, 24 rows in all. The mod keeps the level and
// the shield it was given, and lets the framework remember them between runs of the game.
#include "base/fmt.h"
#include "quarn-rt/log.h"
#include "quarn/registry.h"
#include "quarn/runtime.h"

namespace {

using namespace quarn;
using namespace base;

constexpr u8 KEY_F7 = 77;

struct FixtureMenu final : MenuProvider {
    i64 level = 4;
    bool shield = false;

    Res<MenuPage> root_page(const HandlerCtx&) override {
        Vec<MenuRow> rows;
        MenuRow level_row = row_new("Level", RowKind::int_value(level, 0, 9, 1));
        level_row.id = some(Str("level"));
        rows.push(move(level_row));
        MenuRow shield_row = row_new("Shield", RowKind::toggle(shield));
        shield_row.id = some(Str("shield"));
        rows.push(move(shield_row));
        for (u64 i = 1; i <= 22; i++) rows.push(row_new(format("Item {}", i), RowKind::action()));
        return page_new(1, "Fixture", move(rows));
    }
    Res<> handle_event(const HandlerCtx&, MenuState&, MenuEvent e) override {
        if (e.kind == MenuEventKind::IntChanged) {
            quarn_rt::log_args("fixture: level {}", e.i_value);
            if (e.i_value > 5) return fail(Error::refused("the level stops at 5"));
            level = e.i_value;
        }
        if (e.kind == MenuEventKind::Toggled) {
            quarn_rt::log_args("fixture: shield {}", Str(e.flag ? "on" : "off"));
            shield = e.flag;
        }
        if (e.kind == MenuEventKind::Activated) quarn_rt::log_args("fixture: row {}", u64(e.row));
        if (e.kind == MenuEventKind::Closed) quarn_rt::log_line("fixture: closed");
        return Res<>();
    }
    bool remembers_values() const override { return true; }
};

void register_fixture(Registry& r) {
    r.info.name = String("menu_fixture");
    r.info.version = String("1.0.0");
    Vec<KeyCombo> f7;
    f7.push(KeyCombo{0, 0, 0, KEY_F7});
    register_menu(r, move(f7), Box<MenuProvider>::adopt(create<FixtureMenu>()));
}

}  // namespace

namespace quarn {

const ModEntry& carried_mod() {
    static constexpr ModEntry entry{"menu_fixture", "1.0.0", register_fixture};
    return entry;
}

}  // namespace quarn
