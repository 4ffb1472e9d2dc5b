#pragma once
#include <string>

#include "rfcapi.h"

namespace velk::rfc {

// Initial bytes of a value or row of the given type and width: blanks for TYPC, zero
// bytes otherwise; a structure handle gives blanks in its C fields and zeros elsewhere.
std::string PadTemplate(RFC_TYPEHANDLE type, std::size_t width);

}  // namespace velk::rfc
