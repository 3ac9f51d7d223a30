#pragma once
// The module host's view of the world: where each instance's reports go.
// Every operation may be called from any thread.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sdk/model/record.h"

namespace vantrel::data {

class Freshness;

class Target {
 public:
  virtual ~Target() = default;

  // Confines src's upserts to the kinds of namespace ns (and core kinds).
  virtual void Confine(const model::ModuleID& src, std::string_view ns) = 0;
  // The liveness table, where the host records the health it polls.
  virtual data::Freshness& Freshness() = 0;
  // Removes all of src's data and its confinement.
  virtual base::Error RemoveSource(const base::Context& ctx, const model::ModuleID& src) = 0;
  // A delta, and a full current view. The change set belongs to the target
  // once handed over. No error means it was queued.
  virtual base::Error Submit(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) = 0;
  virtual base::Error SubmitSnapshot(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) = 0;
};

}  // namespace vantrel::data
