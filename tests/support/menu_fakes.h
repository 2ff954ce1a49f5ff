// Fakes for the menu tests: a store kept in a vector (in insertion order, as the mod's store keeps
// it), and a provider of nested pages that keeps the values the framework hands it.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn/menu.h"
#include "quarn/store.h"

namespace menu_fakes {

using namespace quarn;

inline std::string s(Str t) { return std::string(t.data(), t.size()); }

struct FakeStore {
    std::vector<std::pair<std::string, std::string>> entries;

    std::string* find(const std::string& k) {
        for (auto& e : entries)
            if (e.first == k) return &e.second;
        return nullptr;
    }
    void set(const std::string& k, const std::string& v) {
        if (std::string* had = find(k)) {
            if (*had != v) changes++;
            *had = v;
        } else {
            entries.push_back({k, v});
            changes++;
        }
    }
    void remove(const std::string& k) {
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].first == k) {
                entries.erase(entries.begin() + long(i));
                changes++;
                return;
            }
    }
    bool has(const std::string& k) { return find(k) != nullptr; }
    std::string get(const std::string& k) {
        std::string* v = find(k);
        return v ? *v : std::string("<none>");
    }
    int writes = 0;  // sets through the access
    int gets = 0;    // gets through the access
    u64 changes = 0; // moves with every change, as the mod's store's count does
};

inline FakeStore& the_store() {
    static FakeStore st;
    return st;
}

inline Option<String> fake_get(const HandlerCtx&, Str key) {
    the_store().gets++;
    std::string* v = the_store().find(s(key));
    if (!v) return None;
    return some(String(Str(v->data(), v->size())));
}
inline void fake_set(const HandlerCtx&, Str key, Str value) {
    the_store().writes++;
    the_store().set(s(key), s(value));
}
inline void fake_remove(const HandlerCtx&, Str key) { the_store().remove(s(key)); }
inline Vec<String> fake_keys(const HandlerCtx&) {
    Vec<String> out;
    for (auto& e : the_store().entries) out.push(String(Str(e.first.data(), e.first.size())));
    return out;
}

inline u64 fake_changes(const HandlerCtx&) { return the_store().changes; }

// A fresh, empty fake store (with its change count unless told otherwise).
inline StoreAccess fake_store(bool counts_changes = true) {
    static HandlerCtx ctx{nullptr, 0};
    the_store() = FakeStore();
    return StoreAccess{&ctx, &fake_get, &fake_set, &fake_remove, &fake_keys, counts_changes ? &fake_changes : nullptr};
}

inline HandlerCtx test_ctx() {
    static i64 word = 0;
    return HandlerCtx{&word, 0};
}

// Pages by id; a Submenu row whose id (or "~" and label) names a child opens that page. Values
// the framework sends are kept and shown the next time the page is built.
struct TreeMenu : MenuProvider {
    struct PageDef {
        std::string title;
        std::function<Vec<MenuRow>()> rows;
        Option<Str> key;
    };
    std::map<u32, PageDef> pages;
    std::map<std::string, u32> children;  // submenu row id -> page id
    std::map<std::string, RowKind> values; // row id -> value the mod keeps
    std::vector<MenuEvent> events;
    bool root_fails = false;
    bool refuse_values = false;
    bool remembers = true;
    int closed = 0;

    MenuPage build(u32 id) {
        PageDef& d = pages[id];
        Vec<MenuRow> rows = d.rows();
        for (MenuRow& r : rows) {
            auto v = values.find(s(row_id(r)));
            if (v != values.end()) r.kind = v->second;
        }
        MenuPage p = page_new(id, Str(d.title.data(), d.title.size()), std::move(rows));
        p.key = d.key;
        return p;
    }
    Res<MenuPage> root_page(const HandlerCtx&) override {
        if (root_fails) return fail(Error::failed("no root"));
        return build(1);
    }
    Res<> handle_event(const HandlerCtx&, MenuState& st, MenuEvent e) override {
        events.push_back(e);
        if (e.kind == MenuEventKind::Closed) closed++;
        if (e.kind == MenuEventKind::Activated && !st.pages.is_empty()) {
            const MenuPage& top = st.pages.last();
            if (e.row < top.rows.len()) {
                auto c = children.find(s(row_id(top.rows[e.row])));
                if (c != children.end()) st.pages.push(build(c->second));
            }
        }
        bool value = e.kind == MenuEventKind::IntChanged || e.kind == MenuEventKind::FloatChanged ||
                     e.kind == MenuEventKind::ChoiceChanged || e.kind == MenuEventKind::Toggled;
        if (value) {
            if (refuse_values) return fail(Error::refused("no"));
            for (usize i = st.pages.len(); i > 0; i--) {
                const MenuPage& p = st.pages[i - 1];
                if (p.id != e.page_id || e.row >= p.rows.len()) continue;
                values[s(row_id(p.rows[e.row]))] = p.rows[e.row].kind;
                break;
            }
        }
        return Res<>();
    }
    bool remembers_values() const override { return remembers; }
};

inline MenuRow submenu(const char* label, const char* id) {
    MenuRow r = row_new(label, RowKind::submenu());
    r.id = some(Str(id));
    return r;
}

inline MenuRow with_id(MenuRow r, const char* id) {
    r.id = some(Str(id));
    return r;
}

}  // namespace menu_fakes
