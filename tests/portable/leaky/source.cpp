// A portable-looking source that reaches two platform pieces through its headers.
#include "leaky/clean.h"
#include "leaky/reaches.h"
