#include "local/client.hpp"
