#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "wasm/runtime.h"

namespace vesk::wasm {

// Defines the functions an app may import from the module "vesk": log, identity, time,
// db_write, db_read, db_read_result, db_delete. Guest pointers and lengths are checked
// before any byte is touched; a bad range traps. The store functions answer -1 on any
// failure, including a host state without a store handle or a store that is held. Fails
// when one of the names is already defined.
Result<void, WasmError> register_host_functions(Linker& linker);

}  // namespace vesk::wasm
