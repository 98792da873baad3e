#include "local/server.hpp"
