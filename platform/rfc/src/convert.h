#pragma once
// Values between the sender's type and the receiver's: decimal text for the numbers the
// system meets, bytes as they are for everything else.
#include <cstdint>
#include <string>
#include <string_view>

#include "rfcapi.h"

namespace velk::rfc {

// The wire type code of a caller's type (a structure handle becomes kRecordType).
std::uint8_t WireType(RFC_TYPEHANDLE type);

// Writes a value that the sender declared as `sender` into the receiver's buffer (p.leng
// bytes at p.addr), converted where the receiver declared another of C, N, I, s, b, P, F;
// else its bytes padded or cut. False, with the reason in why and the buffer untouched, for
// a value the receiver's type cannot hold.
bool ConvertValue(const RFC_PARAMETER& p, std::string_view data, std::uint8_t sender, std::string& why);

}  // namespace velk::rfc
