// The mod reads game memory only through the runtime's guarded readers: nothing here touches
// memory that was not proven readable, and a pointer is followed only when it is plausible.
#pragma once
#include "base/mem.h"
#include "base/option.h"
#include "base/types.h"
#include "quarn-rt/guard.h"

namespace brennik {

using namespace base;
using quarn_rt::add_addr;
using quarn_rt::is_readable;
using quarn_rt::plausible_ptr;
using quarn_rt::read_bytes;
using quarn_rt::read_ptr;
using quarn_rt::read_u16;
using quarn_rt::read_u32;
using quarn_rt::read_u64;
using quarn_rt::read_u8;

}  // namespace brennik
