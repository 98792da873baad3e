#include "ai/url.hpp"
