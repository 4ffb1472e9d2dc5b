#pragma once
// The one place where the class library takes in the RFC library's API.
#include "rfcapi.h"
