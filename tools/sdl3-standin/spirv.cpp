/*
 * Walks a SPIR-V module once to collect its types, decorations and variables, then checks each
 * variable that has a descriptor set against the sets and binding ranges of its shader stage. The
 * checks wait for the walk to end because they look up types and decorations by id. The first
 * problem found ends the check with a message, and nothing is kept between calls.
 */
#include "tools/sdl3-standin/spirv.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace vantrel::standin {
namespace {

constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t OpTypeImage = 25, OpTypeSampler = 26, OpTypeSampledImage = 27, OpTypeArray = 28,
                   OpTypeRuntimeArray = 29, OpTypeStruct = 30, OpTypePointer = 32, OpVariable = 59,
                   OpDecorate = 71;
constexpr uint32_t DecBlock = 2, DecBufferBlock = 3, DecBinding = 33, DecDescriptorSet = 34;
constexpr uint32_t ScUniformConstant = 0, ScUniform = 2, ScStorageBuffer = 12;

enum class Res { Sampler, StorageTexture, StorageBuffer, Uniform, Unknown };

// Text beyond 255 characters is cut off by snprintf.
std::string printf(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

std::string checkSpirv(const uint8_t* code, size_t size, const ShaderCounts& c) {
  // 20 bytes are the five header words, the least a module can have.
  if (code == nullptr || size < 20 || size % 4 != 0) return "stand-in: shader: not a SPIR-V module";
  std::vector<uint32_t> w(size / 4);
  // Copied because code may not be aligned for 32-bit reads.
  std::memcpy(w.data(), code, size);
  if (w[0] != kMagic) return "stand-in: shader: not a SPIR-V module (bad magic number)";

  std::map<uint32_t, uint32_t> set, binding;
  std::map<uint32_t, bool> block, bufferBlock;
  std::map<uint32_t, uint32_t> opOf;            // type id -> opcode
  std::map<uint32_t, uint32_t> elem;            // array/pointer -> element type
  std::map<uint32_t, uint32_t> imageSampled;    // image type -> Sampled operand
  std::map<uint32_t, uint32_t> ptrClass;        // pointer type -> storage class
  struct Var {
    uint32_t id, type, sc;
  };
  std::vector<Var> vars;
  for (size_t i = 5; i < w.size();) {
    // The low half is the opcode, the high half the length in words, this one included: 0x00040047
    // is OpDecorate (71) with three operands.
    uint32_t op = w[i] & 0xffff, n = w[i] >> 16;
    // A length of zero would keep the loop on this word forever.
    if (n == 0 || i + n > w.size()) return "stand-in: shader: truncated SPIR-V instruction";
    const uint32_t* a = &w[i + 1];
    // Operands an opcode reads below; a shorter instruction is malformed.
    uint32_t need = 1;
    switch (op) {
      // need counts the instruction word too, so 3 guarantees a[0] and a[1]; the set and binding
      // numbers in a[2] are checked for separately.
      case OpDecorate: need = 3; break;
      case OpTypeImage:
      case OpTypeSampler:
      case OpTypeSampledImage:
      case OpTypeStruct: need = 2; break;
      case OpTypeArray:
      case OpTypeRuntimeArray: need = 3; break;
      case OpTypePointer: need = 4; break;
      default: break;
    }
    if (n < need) return "stand-in: shader: truncated SPIR-V instruction";
    switch (op) {
      case OpDecorate:
        if (n >= 4 && a[1] == DecDescriptorSet) set[a[0]] = a[2];
        if (n >= 4 && a[1] == DecBinding) binding[a[0]] = a[2];
        if (n >= 3 && a[1] == DecBlock) block[a[0]] = true;
        if (n >= 3 && a[1] == DecBufferBlock) bufferBlock[a[0]] = true;
        break;
      case OpTypeImage:
        opOf[a[0]] = op;
        if (n >= 8) imageSampled[a[0]] = a[6];
        break;
      case OpTypeSampler:
      case OpTypeSampledImage:
      case OpTypeStruct: opOf[a[0]] = op; break;
      case OpTypeArray:
      case OpTypeRuntimeArray:
        opOf[a[0]] = op;
        elem[a[0]] = a[1];
        break;
      case OpTypePointer:
        opOf[a[0]] = op;
        ptrClass[a[0]] = a[1];
        elem[a[0]] = a[2];
        break;
      case OpVariable:
        // The operands come as result type, id, storage class; Var puts the id first.
        if (n >= 4) vars.push_back({a[1], a[0], a[2]});
        break;
      default: break;
    }
    i += n;
  }

  const uint32_t resSet = c.fragment ? 2 : 0, uniSet = c.fragment ? 3 : 1;
  const char* stage = c.fragment ? "fragment" : "vertex";
  for (const Var& v : vars) {
    auto s = set.find(v.id);
    if (s == set.end()) continue;  // no descriptor: inputs, outputs, push constants
    // An unknown pointer type gives 0, which the lookups below treat as neither array nor image.
    uint32_t t = elem.count(v.type) ? elem[v.type] : 0;
    // Arrays of arrays, a bounded number deep: a type may name itself.
    int hops = 0;
    while (opOf.count(t) && (opOf[t] == OpTypeArray || opOf[t] == OpTypeRuntimeArray)) {
      if (++hops > 64) return "stand-in: shader: an array type refers to itself";
      t = elem[t];
    }
    Res kind = Res::Unknown;
    if (v.sc == ScUniformConstant) {
      // A Sampled operand of 2 marks an image used without a sampler, that is, a storage image.
      if (opOf.count(t) && opOf[t] == OpTypeImage && imageSampled.count(t) && imageSampled[t] == 2) {
        kind = Res::StorageTexture;
      } else {
        kind = Res::Sampler;
      }
    } else if (v.sc == ScStorageBuffer || (v.sc == ScUniform && bufferBlock.count(t))) {
      // Modules may mark a storage buffer by its storage class or, in the older form, by
      // BufferBlock on a Uniform variable.
      kind = Res::StorageBuffer;
    } else if (v.sc == ScUniform) {
      kind = Res::Uniform;
    }
    // A variable without a Binding decoration is checked as binding 0.
    uint32_t b = binding.count(v.id) ? binding[v.id] : 0;
    uint32_t want = kind == Res::Uniform ? uniSet : resSet;
    const char* what = kind == Res::Uniform          ? "uniform buffer"
                       : kind == Res::StorageBuffer  ? "storage buffer"
                       : kind == Res::StorageTexture ? "storage texture"
                                                     : "sampler";
    if (s->second != want) {
      return printf("stand-in: shader: %s at set %u, binding %u: a %s shader takes it in set %u", what,
                    s->second, b, stage, want);
    }
    uint32_t lo = 0, hi = 0;
    switch (kind) {
      case Res::Uniform: hi = c.uniforms; break;
      case Res::Sampler: hi = c.samplers; break;
      // The three kinds share one set in sequence: with 2 samplers, 1 storage texture and 3
      // storage buffers, the texture takes binding 2 and the buffers 3 to 5.
      case Res::StorageTexture:
        lo = c.samplers;
        hi = lo + c.storageTextures;
        break;
      case Res::StorageBuffer:
        lo = c.samplers + c.storageTextures;
        hi = lo + c.storageBuffers;
        break;
      // Unknown leaves lo and hi at 0, so whatever its binding, it is refused below.
      default: break;
    }
    if (b < lo || b >= hi) {
      return printf("stand-in: shader: %s at set %u, binding %u is outside the %u declared", what, s->second, b,
                    hi - lo);
    }
  }
  return {};
}

}  // namespace vantrel::standin
