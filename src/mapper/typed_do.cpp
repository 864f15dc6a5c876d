/*
 * Builds an accessor's list of named columns and searches it from the front.
 */
#include "mapper/typed_do.hpp"

namespace mapper {

FieldMap MakeFieldMap(std::initializer_list<const field::Column*> columns) {
  FieldMap map;
  map.reserve(columns.size());
  // Copies each handle, so the map does not depend on the pointers afterwards.
  for (const field::Column* c : columns) map.emplace_back(c->name(), *c);
  return map;
}

std::optional<field::Column> FindField(const FieldMap& map,
                                       std::string_view name) {
  for (const auto& [key, column] : map) {
    if (key == name) return column;
  }
  return std::nullopt;
}

}  // namespace mapper
