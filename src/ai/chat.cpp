#include "ai/chat.hpp"
