#include "support/files.hpp"
