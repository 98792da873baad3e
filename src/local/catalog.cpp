#include "local/catalog.hpp"
