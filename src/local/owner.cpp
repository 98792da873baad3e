#include "local/owner.hpp"
