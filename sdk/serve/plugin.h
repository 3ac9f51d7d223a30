#pragma once
// Binds the module protocol's service to the plug-in framework: the one
// plug-in "module", its server side (a module program registers its
// implementation) and its client side (the host gets a client over the
// framework's connection). Includes the generated service header: only
// sdk/serve's own files and module programs include it.
//
// Threading: the functions keep no state; the stub is safe for concurrent
// calls.
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "lornwick/module/v1/module.grpc.pb.h"

namespace vantrel::serve {

using ModuleServiceServer = lornwick::module::v1::ModuleService::Service;
using ModuleServiceClient = lornwick::module::v1::ModuleService::Stub;

extern const base::Error ErrNetRPC;  // "net/rpc plugin protocol not supported"

struct Plugin {
  ModuleServiceServer* Impl = nullptr;  // none on the host's side

  void GRPCServer(grpc::ServerBuilder& builder) const;
  std::unique_ptr<ModuleServiceClient> GRPCClient(const std::shared_ptr<grpc::Channel>& conn) const;
  // The framework's other protocol is not spoken.
  [[nodiscard]] base::Error Server() const { return ErrNetRPC; }
  [[nodiscard]] base::Error Client() const { return ErrNetRPC; }
};

// The plug-in set: "module" for a Plugin holding impl.
std::map<std::string, Plugin> Plugins(ModuleServiceServer* impl);

void RegisterModuleServiceServer(grpc::ServerBuilder& builder, ModuleServiceServer* impl);

}  // namespace vantrel::serve
