#include "local/engine.hpp"
