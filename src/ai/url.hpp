#pragma once
// Placeholder: the URL parser is being written.
