#include "local/store.hpp"
