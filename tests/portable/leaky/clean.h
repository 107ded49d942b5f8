#pragma once
#include <cstdint>
#include <vector>
