/*
 * Turns an Error into text through one table indexed by the numeric value of its kind. Each row
 * gives the diagnostic name, the display sentence and whether the error's own text takes part, and
 * the functions here reach it through row. A new kind therefore needs its row at the matching
 * position.
 */
#include "quarn/error.h"

namespace quarn {

namespace {

struct KindRow {
    Str name;
    Str display;  // "{}" stands for the kind's text
    bool text;
};

// In the order of ErrorKind; the order is the numbering of the kinds.
const KindRow KINDS[] = {
    {"NotInGame", "not in game (no player yet)", false},
    {"EntityGone", "the entity no longer exists", false},
    {"UnknownModel", "the game has no such model", false},
    {"WrongModelKind", "wrong kind of model", false},
    {"ModelStreaming", "the model is still streaming in", false},
    {"ModelNotLoaded", "the model did not stream in in time", false},
    {"UnknownWeapon", "the game has no such weapon", false},
    {"NoInventory", "the ped has no inventory", false},
    {"NotFound", "nothing found", false},
    {"InvalidArgument", "invalid argument: {}", true},
    {"Refused", "the game refused: {}", true},
    {"Unsupported", "not supported in this build yet: {}", true},
    {"Io", "file error: {}", true},
    {"NoSuchExport", "no such mod or export (or the mod isn't running)", false},
    {"Busy", "the other mod is busy; try again", false},
    {"Failed", "failed: {}", true},
    {"NotReady", "not ready yet", false},
};
// Checks the number of rows, not their order: 17 rows match NotReady at 16. It holds only while
// NotReady is the last kind, and two swapped rows would still pass.
static_assert(sizeof(KINDS) / sizeof(KINDS[0]) == u8(ErrorKind::NotReady) + 1);

const KindRow& row(ErrorKind k) { return KINDS[u8(k)]; }

}  // namespace

bool Error::carries_text() const { return row(kind).text; }

Str error_kind_name(ErrorKind k) { return row(k).name; }

void error_display(FmtOut& out, const Error& e) {
    const KindRow& r = row(e.kind);
    // Only text kinds use display as a template: Io with the text "disk full" gives "file error:
    // disk full".
    if (r.text) fmt_to(out, r.display, e.text);
    else out.write(r.display);
}

String error_text(const Error& e) {
    String s;
    StringOut out(s);
    error_display(out, e);
    return s;
}

String error_debug(const Error& e) {
    String s(row(e.kind).name);
    // Failed with the text "x" gives Failed("x"), while Busy gives just Busy.
    if (e.carries_text()) fmt_append(s, "(\"{}\")", e.text);
    return s;
}

}  // namespace quarn
