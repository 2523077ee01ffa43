// SPDX-License-Identifier: MIT
// The byte stream to a soundcard TNC: core's stream (core/stream.h), named
// here as the AGW code's own.
#pragma once

#include "core/stream.h"

namespace qorval::agw {

using qorval::ConnectError;
using qorval::split_host_port;
using qorval::Stream;
using qorval::TcpStream;

}  // namespace qorval::agw
