#include "quarn/menu_text.h"

namespace quarn {

namespace {

struct Text {
    Str key;
    Str text;
};

// The English texts of the keys the menus use.
const Text TEXTS[] = {
    {"menu.search", "Search:"},
    {"menu.no_matches", "No matches"},
    {"menu.home", "Home"},
    {"menu.hint.navigate", "{keys}: Navigate"},
    {"menu.hint.page", "{keys}: Page"},
    {"menu.hint.select", "{keys}: Select"},
    {"menu.hint.back", "{keys}: Back"},
    {"menu.hint.close", "{keys}: Close"},
    {"menu.on", "On"},
    {"menu.off", "Off"},
    {"menu.failed", "Couldn't change {label}: {error}"},
    {"menu.status.experimental", "(Experimental)"},
    {"menu.status.locked", "(Experimental, locked: select it twice to turn on experimental options until the game restarts.)"},
    {"menu.status.unavailable", "(Unavailable here.)"},
    {"menu.experimental_on", "Experimental options are on until the game restarts."},
    {"menu.hint.bind", "{keys}: Bind key"},
    {"menu.hint.bind_hold", "Hold {keys}: Bind"},
    {"menu.hint.adjust", "{keys}: Adjust"},
    {"menu.hint.toggle", "{keys}: Toggle"},
    {"menu.hint.open", "{keys}: Open"},
    {"menu.hint.next", "{keys}: Next"},
    {"menu.hint.unlock", "{keys} twice: Unlock"},
    {"menu.hint.close_hold", "Hold {keys}: Close"},
    {"menu.hint.unbind", "{keys}, {clear}: Remove key"},
    {"menu.hint.unbind_hold", "Hold {keys}, {clear}: Remove key"},
    {"menu.hint.capture_keys", "Press a key or combination to bind"},
    {"menu.hint.capture_pad", "Hold a button and press another to bind"},
    {"menu.hint.cancel", "{keys}: Cancel"},
    {"menu.hint.remove", "{keys}: Remove key"},
    {"menu.hint.filter", "Type to filter"},
    {"menu.hint.text", "Type your text"},
    {"menu.hint.erase", "{keys}: Erase"},
    {"menu.bind.keys", "Press the keys for \"{label}\" (Esc: cancel, Delete: remove the key)."},
    {"menu.bind.pad", "Hold a button and press another for \"{label}\" (B: cancel, X: remove)."},
    {"menu.bind.saved", "\"{label}\" is on {keys} now."},
    {"menu.bind.removed", "\"{label}\" is on no key now."},
    {"menu.bind.taken_menu", "{keys} works the menu. Try another."},
    {"menu.bind.taken", "{keys} is taken by {label}. Try another."},
    {"menu.bind.submenu", "Submenus can't be put on a key."},
    {"prompt.ok", "OK"},
    {"prompt.cancel", "Cancel"},
    {"prompt.enter_accepts", "Enter accepts"},
    {"prompt.escape_cancels", "Escape cancels"},
    {"runtime.menu_unsupported", "QUarn: the menu can't be shown in this game build"},
};

bool name_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }

}  // namespace

String menu_text(Str key) {
    for (const Text& t : TEXTS)
        if (t.key.eq(key)) return String(t.text);
    return String(key);
}

String menu_text_args(Str key, CSpan<TextArg> args) {
    String text = menu_text(key);
    Str t = text.str();
    if (t.find('{') < 0) return text;
    String out;
    usize i = 0;
    while (i < t.size()) {
        if (t[i] != '{') {
            out.push(t[i++]);
            continue;
        }
        isize close = t.find('}', i + 1);
        bool placeholder = close >= 0;
        for (usize j = i + 1; placeholder && j < usize(close); j++) placeholder = name_char(t[j]);
        if (!placeholder) {
            out.push(t[i++]);
            continue;
        }
        Str name = t.sub(i + 1, usize(close) - i - 1);
        const TextArg* found = nullptr;
        for (const TextArg& a : args)
            if (a.name.eq(name)) { found = &a; break; }
        out.append(found ? found->value : t.sub(i, usize(close) - i + 1));
        i = usize(close) + 1;
    }
    return out;
}

}  // namespace quarn
