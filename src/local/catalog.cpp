#include "local/catalog.hpp"

#include <string>

namespace orvel::local::catalog {
namespace {

// A refused id is echoed back to the client, cut so that a huge id cannot bloat the reply.
constexpr std::size_t k_max_id_chars = 80;

}  // namespace

Result<const CatalogModel*> model(std::string_view id) {
    for (const CatalogModel& m : k_catalog) {
        if (m.id == id) return &m;
    }
    return fail(AiError::model_unavailable(truncate_chars(id, k_max_id_chars)));
}

}  // namespace orvel::local::catalog
