/*
 * Defines the four-entry catalogue table from the entry file that the ORVEL_CATALOG_INC macro
 * names at build time.
 */
#include "local/catalog.hpp"

namespace orvel::local {

// More than four entries fail to compile; fewer leave the rest value-initialised.
const std::array<CatalogModel, 4> k_catalog = {{
#include ORVEL_CATALOG_INC
}};

}  // namespace orvel::local
