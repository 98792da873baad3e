#include "ai/http.hpp"
