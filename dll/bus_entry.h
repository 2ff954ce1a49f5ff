// This mod's bus entry, whose address stands in its mod slot. The output length is set to 0
// before anything else. Code 8 unloads, code 3 queues an action by name, any other code calls
// the command of that name with the decoded arguments.
#pragma once
#include "base/types.h"

extern "C" base::i32 quarn_bus_entry(base::u32 code, const base::u8* name, base::u64 name_len, const base::u8* args,
                                     base::u64 args_len, base::u8* out, base::u64 out_capacity, base::u64* out_len);
