#pragma once
// Test and benchmark support: an entity record of a ref, named by its
// native id, in status OK, with the given attributes.
//
// Threads: plain values; any thread.
#include <string>

#include "sdk/model/record.h"

namespace vantrel::treemap {

inline model::Entity fixtureEntity(const std::string& ref, model::AttrMap attrs = {}) {
  model::Entity e;
  e.Ref = ref;
  e.Kind = e.Ref.Kind();
  e.Source = e.Ref.Module();
  e.Name = e.Ref.Native();
  e.Status.Level = model::StatusLevel::OK;
  e.Attrs = std::move(attrs);
  return e;
}

}  // namespace vantrel::treemap
