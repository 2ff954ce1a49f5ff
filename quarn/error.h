// The framework's one failure type, the value passed between mods, and the context of a callback.
#pragma once
#include "base/fmt.h"
#include "base/result.h"
#include "base/str.h"
#include "base/types.h"

namespace quarn {

using namespace base;

enum class ErrorKind : u8 {
    NotInGame,
    EntityGone,
    UnknownModel,
    WrongModelKind,
    ModelStreaming,
    ModelNotLoaded,
    UnknownWeapon,
    NoInventory,
    NotFound,
    InvalidArgument,
    Refused,
    Unsupported,
    Io,
    NoSuchExport,
    Busy,
    Failed,
    NotReady,
};

// A kind and, for InvalidArgument, Refused, Unsupported, Io and Failed, a constant text of the
// program (never owned), so an Error is a small value copied freely.
struct Error {
    ErrorKind kind;
    Str text;

    static Error not_in_game() { return {ErrorKind::NotInGame, {}}; }
    static Error entity_gone() { return {ErrorKind::EntityGone, {}}; }
    static Error unknown_model() { return {ErrorKind::UnknownModel, {}}; }
    static Error wrong_model_kind() { return {ErrorKind::WrongModelKind, {}}; }
    static Error model_streaming() { return {ErrorKind::ModelStreaming, {}}; }
    static Error model_not_loaded() { return {ErrorKind::ModelNotLoaded, {}}; }
    static Error unknown_weapon() { return {ErrorKind::UnknownWeapon, {}}; }
    static Error no_inventory() { return {ErrorKind::NoInventory, {}}; }
    static Error not_found() { return {ErrorKind::NotFound, {}}; }
    static Error invalid_argument(Str t) { return {ErrorKind::InvalidArgument, t}; }
    static Error refused(Str t) { return {ErrorKind::Refused, t}; }
    static Error unsupported(Str t) { return {ErrorKind::Unsupported, t}; }
    static Error io(Str t) { return {ErrorKind::Io, t}; }
    static Error no_such_export() { return {ErrorKind::NoSuchExport, {}}; }
    static Error busy() { return {ErrorKind::Busy, {}}; }
    static Error failed(Str t) { return {ErrorKind::Failed, t}; }
    static Error not_ready() { return {ErrorKind::NotReady, {}}; }

    bool carries_text() const;
    bool operator==(const Error& o) const { return kind == o.kind && text.eq(o.text); }
};

// The fixed English display text, with the kind's text filled in.
void error_display(FmtOut& out, const Error& e);
String error_text(const Error& e);
// The diagnostic form: the kind's name, then ("text") for the kinds that carry one.
String error_debug(const Error& e);
Str error_kind_name(ErrorKind k);

// "{}" in templates renders the display text.
inline void fmt_value(FmtOut& out, const FmtSpec&, const Error& e) { error_display(out, e); }

template <class T = void> using Res = Result<T, Error>;
inline Err<Error> fail(Error e) { return err(e); }

}  // namespace quarn
