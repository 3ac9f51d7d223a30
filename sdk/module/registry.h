#pragma once
// The kinds of module a build knows, each with its factory. One registry
// serves the process (DefaultRegistry); kinds register while the program
// initialises and are only looked up afterwards.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/module/module.h"

namespace vantrel::module {

class Registry {
 public:
  // A bad kind name or a second registration is a programming error of a
  // kind package: the program stops with "module kind %q: %v" or
  // "module kind %q registered twice".
  void Register(std::string_view kind, Factory factory);
  // Kind names in byte order.
  std::vector<std::string> Kinds() const;
  // A new module of that kind, already configured.
  [[nodiscard]] base::Result<std::unique_ptr<Module>> New(const base::Context& ctx, std::string_view kind,
                                                          const Config& cfg) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Factory, std::less<>> kinds_;
};

Registry& DefaultRegistry();
// Registers into DefaultRegistry.
void Register(std::string_view kind, Factory factory);

// The nine kinds of the program, in byte order.
const std::vector<std::string_view>& BuiltinKinds();

// A factory for a kind whose code is not part of this build: Configure fails
// with "module kind %q is not in this build".
Factory Placeholder(std::string_view kind);

// Registers a placeholder for every kind of BuiltinKinds that r does not hold
// yet, so that configuration entries of those kinds get a clear error. Call
// once all kind packages registered.
void RegisterPlaceholders(Registry& r);

}  // namespace vantrel::module
