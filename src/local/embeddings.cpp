#include "local/embeddings.hpp"
