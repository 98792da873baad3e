#pragma once
// Memory handed back to the system. The heap keeps the pages that a burst of large requests
// freed, for the next burst; a background program that then sits idle should not hold them.

namespace orvel {

// Returns the heap's free pages to the system. The walk over the heap runs on the blocking pool
// (it takes milliseconds on a large heap); this call returns at once. Does nothing where the C
// library offers no such call.
void return_free_memory();

}  // namespace orvel
