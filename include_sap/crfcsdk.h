#pragma once
// The one place where the class library takes in the RFC library's API.
// Until the RFC library's header is available, only the elementary types and type codes.

using RFC_INT = int;
using RFC_INT2 = short;
using RFC_INT1 = unsigned char;
using RFC_FLOAT = double;

enum : int { TYPC = 0, TYPP = 2, TYPX = 4, TYPINT = 8, TYPINT2 = 9, TYPINT1 = 10 };
