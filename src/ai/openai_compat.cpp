#include "ai/openai_compat.hpp"
