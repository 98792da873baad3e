#pragma once
// The built-in model catalogue. The table itself is linked in separately (the shipped table, or
// the fixture table of the tests), so one program can be built with either.

#include <array>
#include <cstdint>
#include <string_view>

#include "ai/error.hpp"

namespace orvel::local {

struct CatalogModel {
    std::string_view id;
    std::string_view label;
    std::string_view repo;
    std::string_view revision;
    std::string_view file;
    std::string_view sha256;
    std::string_view license;
    std::uint64_t size;
};

// Defined by the linked catalogue table.
extern const std::array<CatalogModel, 4> k_catalog;

namespace catalog {
// The entry whose id equals `id` byte for byte, or ModelUnavailable with id cut to 80 chars.
Result<const CatalogModel*> model(std::string_view id);
}  // namespace catalog

}  // namespace orvel::local
