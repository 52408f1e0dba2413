// The encoding core: cursors, the `Encode`/`Decode` interfaces, output buffers and errors.
#pragma once

#include "tessel/core/as_any.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/core/int.hpp"
#include "tessel/core/overloaded.hpp"
#include "tessel/core/into_owned.hpp"
#include "tessel/core/padding.hpp"
#include "tessel/core/write_buf.hpp"
