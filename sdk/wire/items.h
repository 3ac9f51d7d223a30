#pragma once
// The item converters that the change-set codecs and the joiner share.
// Private to sdk/wire: includes the generated message header.
#include "lornwick/module/v1/module.pb.h"
#include "sdk/model/record.h"

namespace vantrel::wire {

model::Value decodeValue(const lornwick::module::v1::Value& m);
model::Entity decodeEntity(const lornwick::module::v1::Entity& m);
model::Edge decodeEdge(const lornwick::module::v1::Edge& m);
model::Event decodeEvent(const lornwick::module::v1::Event& m);
// Appends the message's five lists to out, in order.
void appendChangeSet(const lornwick::module::v1::ChangeSet& m, model::ChangeSet& out);

void encodeValue(const model::Value& v, lornwick::module::v1::Value* out);
void encodeEntity(const model::Entity& e, lornwick::module::v1::Entity* out);
void encodeEdge(const model::Edge& e, lornwick::module::v1::Edge* out);
void encodeEvent(const model::Event& e, lornwick::module::v1::Event* out);

}  // namespace vantrel::wire
