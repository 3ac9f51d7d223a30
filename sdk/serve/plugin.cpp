/*
 * Registers a module's service on a gRPC server and makes the host's client stub for it.
 */
#include "sdk/serve/plugin.h"

#include <grpcpp/grpcpp.h>

namespace vantrel::serve {

const base::Error ErrNetRPC = base::New("net/rpc plugin protocol not supported");

void RegisterModuleServiceServer(grpc::ServerBuilder& builder, ModuleServiceServer* impl) {
  // The builder keeps the bare pointer, so impl must outlive the server built from it.
  builder.RegisterService(impl);
}

void Plugin::GRPCServer(grpc::ServerBuilder& builder) const {
  // The host's Plugin has no Impl and registers nothing.
  if (Impl) RegisterModuleServiceServer(builder, Impl);
}

std::unique_ptr<ModuleServiceClient> Plugin::GRPCClient(const std::shared_ptr<grpc::Channel>& conn) const {
  return lornwick::module::v1::ModuleService::NewStub(conn);
}

std::map<std::string, Plugin> Plugins(ModuleServiceServer* impl) { return {{"module", Plugin{impl}}}; }

}  // namespace vantrel::serve
