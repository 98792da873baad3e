#include "local/protocol.hpp"
