#pragma once
#include "leaky/deeper.h"
#if defined(_WIN32)
#include "leaky/thing_windows.h"
#endif
