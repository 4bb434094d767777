// The client module is libclient linked whole; its exports are the C boundary (libclient/abi.h).
#include "libclient/abi.h"
