#pragma once
#include <cstddef>
#include <sys/socket.h>
