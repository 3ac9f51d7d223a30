// The GPU of the stand-in: a device, its buffers, textures, samplers, shaders
// and the five pipelines it knows, command buffers with render and copy
// passes, and presentation of swapchain textures. Copies run as they are
// recorded, draws when their pass ends (in software, unless record-only);
// every call is logged.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tools/sdl3-standin/spirv.h"
#include "tools/sdl3-standin/standin.h"

namespace vantrel::standin {
namespace {

// Tags held as the first field of the three types whose handles are cast back and read directly.
// Each type has its own value, so a copy pass given as a render pass is refused by passOf.
constexpr uint32_t kMagicPass = 0x50415353, kMagicCopy = 0x434f5059, kMagicCmd = 0x434d4442;

// Replaces data with n zero bytes of texels. Their rows lie a page or more
// apart, so that a draw in a small rectangle takes a TLB miss a row: the
// whole 2 MiB pages inside are asked for as huge pages before they are
// touched (a hint; without them the pages are as before).
void zeroTexels(std::vector<uint8_t>& data, size_t n) {
  // reserve obtains the memory without writing to it, which leaves time for the huge-page request;
  // the resize below is the first touch. A plain resize at the start would touch the pages too
  // early.
  std::vector<uint8_t> fresh;
  fresh.reserve(n);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto at = reinterpret_cast<uintptr_t>(fresh.data());
  // Rounds the start up and the end down to 2 MiB, so only pages wholly inside the block are
  // named. A block at 3 MiB of 6 MiB gives 4 to 8 MiB, two huge pages. A small block may give from
  // >= to, and then nothing is asked for.
  const uintptr_t from = (at + kHuge - 1) & ~(kHuge - 1), to = (at + n) & ~(kHuge - 1);
  if (from < to) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  fresh.resize(n);
  // The old texels leave with fresh at the end of the function, so pointers into the former data
  // are dead after this call.
  data.swap(fresh);
}

struct CommandBuffer;

// Lives inside its CommandBuffer, and the handle given out is its address. open decides whether
// that handle is accepted; st gathers the bindings that the next draw uses.
struct RenderPass {
  uint32_t magic = kMagicPass;
  CommandBuffer* cmd = nullptr;
  bool open = false;
  DrawState st;
};

// Needs no state beyond open, because uploads are carried out at the moment they are called.
struct CopyPass {
  uint32_t magic = kMagicCopy;
  CommandBuffer* cmd = nullptr;
  bool open = false;
};

// Ties one window to the device that owns this claim. The swapchain texture belongs to the claim
// and not to Device::textures, so SDL_ReleaseGPUTexture doesn't find it and the caller can't free
// it.
struct Claim {
  Window* win = nullptr;
  SDL_GPUPresentMode mode = SDL_GPU_PRESENTMODE_VSYNC;
  std::unique_ptr<Texture> swap;
};

// A slot that is reused: submitting clears inUse, and the object itself stays until its device is
// destroyed. acquired points at a claim owned by the device and is not owned here.
struct CommandBuffer {
  uint32_t magic = kMagicCmd;
  uint64_t id = 0;
  bool inUse = false;
  Claim* acquired = nullptr;
  RenderPass pass;
  CopyPass copy;
  // Sixteen bytes per stage. They belong to the command buffer and not to the pass, so a push
  // holds across passes until the next push or the next acquire.
  uint32_t vertexUniform[4] = {};
  uint32_t fragmentUniform[4] = {};
};

// Owns all that is made from it. Handles are the addresses of these objects, hence the
// unique_ptrs: a growing vector moves the pointers while the objects stay where they are.
struct Device {
  uint64_t id = 0;
  // One counter for every kind of resource: a shader made first is 1 and a buffer made next is 2.
  // Starting at 1 leaves 0 free for the log's null.
  uint64_t nextId = 1;
  std::vector<std::unique_ptr<Texture>> textures;
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<std::unique_ptr<TransferBuffer>> transfers;
  std::vector<std::unique_ptr<Sampler>> samplers;
  std::vector<std::unique_ptr<Shader>> shaders;
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  std::vector<std::unique_ptr<CommandBuffer>> cmds;
  std::vector<std::unique_ptr<Claim>> claims;
};

std::vector<std::unique_ptr<Device>>& devices() {
  static std::vector<std::unique_ptr<Device>> d;
  return d;
}

// Devices are numbered apart from their resources, so device#1 and shader#1 can both appear in a
// log.
uint64_t nextDeviceId = 1;

// Compares addresses and doesn't read through the handle, so a null or unknown one simply gives
// nullptr.
Device* dev(SDL_GPUDevice* h) {
  for (auto& d : devices()) {
    if (reinterpret_cast<SDL_GPUDevice*>(d.get()) == h) return d.get();
  }
  return nullptr;
}

// The same address comparison over one of a device's lists. Null finds nothing, as the lists hold
// no null entries.
template <typename T, typename H>
T* find(std::vector<std::unique_ptr<T>>& v, H* h) {
  for (auto& p : v) {
    if (reinterpret_cast<H*>(p.get()) == h) return p.get();
  }
  return nullptr;
}

// For calls that are given no device, such as binds: looks through all devices. A type without a
// branch below, Shader for one, would compile and always give nullptr, so a new use needs its own
// branch.
template <typename T, typename H>
T* findAny(H* h) {
  if (h == nullptr) return nullptr;
  for (auto& d : devices()) {
    T* t = nullptr;
    // if constexpr drops the other branches before they are instantiated; they assign pointers of
    // other types to t and would not compile.
    if constexpr (std::is_same_v<T, Texture>) {
      t = find(d->textures, h);
      if (t == nullptr) {
        // Swapchain textures are kept in the claims. Without this second search a render pass
        // could not draw to a window.
        for (auto& c : d->claims) {
          if (c->swap && reinterpret_cast<H*>(c->swap.get()) == h) t = c->swap.get();
        }
      }
    } else if constexpr (std::is_same_v<T, Buffer>) {
      t = find(d->buffers, h);
    } else if constexpr (std::is_same_v<T, TransferBuffer>) {
      t = find(d->transfers, h);
    } else if constexpr (std::is_same_v<T, Sampler>) {
      t = find(d->samplers, h);
    } else if constexpr (std::is_same_v<T, Pipeline>) {
      t = find(d->pipelines, h);
    }
    if (t != nullptr) return t;
  }
  return nullptr;
}

// Erasing the unique_ptr destroys the object; an address that isn't in the list removes nothing.
// Where a queued draw may still point at the object, the caller must flush the draws first.
template <typename T>
void release(std::vector<std::unique_ptr<T>>& v, void* h) {
  v.erase(std::remove_if(v.begin(), v.end(), [h](const auto& p) { return p.get() == h; }), v.end());
}

// Unlike dev and find, this reads through the handle, so the memory must still exist. It does
// after a submit, since slots live as long as their device, and the cleared inUse then makes the
// old handle invalid.
CommandBuffer* cmdOf(SDL_GPUCommandBuffer* h) {
  auto* c = reinterpret_cast<CommandBuffer*>(h);
  return c != nullptr && c->magic == kMagicCmd && c->inUse ? c : nullptr;
}

// A pass that has ended has open false, so binds and draws made after the end get nullptr here and
// fail.
RenderPass* passOf(SDL_GPURenderPass* h) {
  auto* p = reinterpret_cast<RenderPass*>(h);
  return p != nullptr && p->magic == kMagicPass && p->open ? p : nullptr;
}

CopyPass* copyOf(SDL_GPUCopyPass* h) {
  auto* p = reinterpret_cast<CopyPass*>(h);
  return p != nullptr && p->magic == kMagicCopy && p->open ? p : nullptr;
}

// The log prints id 0 as null.
uint64_t idOf(const Texture* t) { return t != nullptr ? t->id : 0; }

const char* loadName(SDL_GPULoadOp op) {
  switch (op) {
    case SDL_GPU_LOADOP_LOAD: return "load";
    case SDL_GPU_LOADOP_CLEAR: return "clear";
    case SDL_GPU_LOADOP_DONT_CARE: return "dont_care";
    default: return "invalid";
  }
}

// There is no default case, so a compiler with switch warnings on can point out a kind that was
// added and not named here.
const char* pipeName(Pipe p) {
  switch (p) {
    case Pipe::Shape: return "shape";
    case Pipe::Glyph: return "glyph";
    case Pipe::Blur: return "blur";
    case Pipe::Over: return "over";
    case Pipe::Add: return "add";
  }
  return "?";
}

// The two formats with four bytes a texel. They are the only ones a pipeline may draw to; R8 is
// accepted for textures alone.
bool isColourFormat(SDL_GPUTextureFormat f) {
  return f == SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM || f == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
}

constexpr SDL_GPUTextureFormat kSwapFormat = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;

// Compares both factor pairs and asks for addition in colour and alpha. Blending that is switched
// off never matches, whatever its factors, so the pipeline code tests that case by itself.
bool blendIs(const SDL_GPUColorTargetBlendState& b, SDL_GPUBlendFactor sc, SDL_GPUBlendFactor dc,
             SDL_GPUBlendFactor sa, SDL_GPUBlendFactor da) {
  return b.enable_blend && b.src_color_blendfactor == sc && b.dst_color_blendfactor == dc &&
         b.color_blend_op == SDL_GPU_BLENDOP_ADD && b.src_alpha_blendfactor == sa &&
         b.dst_alpha_blendfactor == da && b.alpha_blend_op == SDL_GPU_BLENDOP_ADD;
}

}  // namespace

// The pointer leads into the texture's own storage and is good only while that texture lives. With
// an unknown handle the outputs are left as they were.
bool hookTexturePixels(SDL_GPUTexture* h, const uint8_t** data, int* w, int* hh, int* bpp) {
  // Draws still waiting would otherwise be absent from the pixels.
  flushDraws();
  Texture* t = findAny<Texture>(h);
  if (t == nullptr) return false;
  *data = t->data.data();
  *w = static_cast<int>(t->w);
  *hh = static_cast<int>(t->h);
  *bpp = static_cast<int>(t->bpp);
  return true;
}

}  // namespace vantrel::standin

using namespace vantrel::standin;

// ---- device ----

SDL_GPUDevice* vantrel::sdl3::SDL_CreateGPUDevice(SDL_GPUShaderFormat formats, bool debug, const char* name) {
  // Logged before the checks, so a refused call leaves a record too.
  logCall("SDL_CreateGPUDevice").hex(formats).b(debug).op(name != nullptr ? "named" : "null");
  if (injectedFailure("SDL_CreateGPUDevice")) return nullptr;
  if ((formats & SDL_GPU_SHADERFORMAT_SPIRV) == 0) {
    fail("No supported SDL_GPU backend found!");
    return nullptr;
  }
  // Null leaves the choice of backend open and is accepted; of the names, only vulkan is.
  if (name != nullptr && std::strcmp(name, "vulkan") != 0) {
    fail("SDL_GPU backend %s not supported by the stand-in", name);
    return nullptr;
  }
  auto d = std::make_unique<Device>();
  d->id = nextDeviceId++;
  // The address is taken before the move, which leaves d null.
  auto* out = reinterpret_cast<SDL_GPUDevice*>(d.get());
  devices().push_back(std::move(d));
  return out;
}

void vantrel::sdl3::SDL_DestroyGPUDevice(SDL_GPUDevice* h) {
  // Waiting draws may point at textures, buffers and samplers that are about to be freed with the
  // device.
  flushDraws();
  Device* d = dev(h);
  logCall("SDL_DestroyGPUDevice").handle("device", d != nullptr ? d->id : 0);
  if (d == nullptr) return;
  // Takes along every resource, claim and command buffer of the device; none has to be released
  // beforehand.
  release(devices(), d);
}

SDL_GPUShaderFormat vantrel::sdl3::SDL_GetGPUShaderFormats(SDL_GPUDevice* h) {
  return dev(h) != nullptr ? SDL_GPU_SHADERFORMAT_SPIRV : SDL_GPU_SHADERFORMAT_INVALID;
}

bool vantrel::sdl3::SDL_WaitForGPUIdle(SDL_GPUDevice* h) {
  logCall("SDL_WaitForGPUIdle");
  return dev(h) != nullptr ? true : fail("Invalid GPU device");
}

bool vantrel::sdl3::SDL_ClaimWindowForGPUDevice(SDL_GPUDevice* h, SDL_Window* win) {
  Device* d = dev(h);
  Window* w = findWindow(win);
  logCall("SDL_ClaimWindowForGPUDevice").u(w != nullptr ? windowId(w) : 0);
  if (d == nullptr) return fail("Invalid GPU device");
  if (w == nullptr) return fail("Invalid window");
  if (injectedFailure("SDL_ClaimWindowForGPUDevice")) return false;
  // Looks at the claims of all devices, so a window has at most one claim anywhere. The swapchain
  // acquire relies on that when it searches by window alone.
  for (auto& dd : devices()) {
    for (auto& c : dd->claims) {
      if (c->win == w) return fail("Window already claimed!");
    }
  }
  // The claim starts with vsync and without a texture; the first acquire makes one in the window's
  // size.
  auto c = std::make_unique<Claim>();
  c->win = w;
  d->claims.push_back(std::move(c));
  return true;
}

void vantrel::sdl3::SDL_ReleaseWindowFromGPUDevice(SDL_GPUDevice* h, SDL_Window* win) {
  // The claim's swapchain texture is destroyed with it and may be the target of waiting draws.
  flushDraws();
  Device* d = dev(h);
  Window* w = findWindow(win);
  logCall("SDL_ReleaseWindowFromGPUDevice").u(w != nullptr ? windowId(w) : 0);
  if (d == nullptr) return;
  d->claims.erase(std::remove_if(d->claims.begin(), d->claims.end(),
                                 [&](const auto& c) { return c->win == w || (w == nullptr && c->win == nullptr); }),
                  d->claims.end());
}

namespace {
// Accepts null for either argument, so callers can pass the results of dev and findWindow
// unchecked and test once.
Claim* claimOf(Device* d, Window* w) {
  if (d == nullptr || w == nullptr) return nullptr;
  for (auto& c : d->claims) {
    if (c->win == w) return c.get();
  }
  return nullptr;
}
const char* modeName(SDL_GPUPresentMode m) {
  switch (m) {
    case SDL_GPU_PRESENTMODE_VSYNC: return "vsync";
    case SDL_GPU_PRESENTMODE_IMMEDIATE: return "immediate";
    case SDL_GPU_PRESENTMODE_MAILBOX: return "mailbox";
    default: return "invalid";
  }
}
}  // namespace

bool vantrel::sdl3::SDL_WindowSupportsGPUPresentMode(SDL_GPUDevice* h, SDL_Window* win, SDL_GPUPresentMode mode) {
  Device* d = dev(h);
  Window* w = findWindow(win);
  if (claimOf(d, w) == nullptr) return fail("Window not claimed!");
  return windowSupportsMode(w, mode);
}

bool vantrel::sdl3::SDL_SetGPUSwapchainParameters(SDL_GPUDevice* h, SDL_Window* win, SDL_GPUSwapchainComposition comp,
                                                  SDL_GPUPresentMode mode) {
  Device* d = dev(h);
  Window* w = findWindow(win);
  logCall("SDL_SetGPUSwapchainParameters").u(w != nullptr ? windowId(w) : 0).u(comp).op(modeName(mode));
  Claim* c = claimOf(d, w);
  if (c == nullptr) return fail("Cannot set swapchain parameters on unclaimed window!");
  if (comp != SDL_GPU_SWAPCHAINCOMPOSITION_SDR) return fail("Swapchain composition not supported!");
  if (!windowSupportsMode(w, mode)) return fail("Present mode not supported!");
  // Stored only after all checks have passed, so a refused call leaves the earlier mode in force.
  c->mode = mode;
  return true;
}

SDL_GPUTextureFormat vantrel::sdl3::SDL_GetGPUSwapchainTextureFormat(SDL_GPUDevice* h, SDL_Window* win) {
  if (claimOf(dev(h), findWindow(win)) == nullptr) {
    fail("Window not claimed!");
    return SDL_GPU_TEXTUREFORMAT_INVALID;
  }
  return kSwapFormat;
}

// ---- resources ----

SDL_GPUShader* vantrel::sdl3::SDL_CreateGPUShader(SDL_GPUDevice* h, const SDL_GPUShaderCreateInfo* ci) {
  Device* d = dev(h);
  // Tested before logging because the log line reads the fields; a null description therefore
  // leaves no record. The other create calls keep the same order.
  if (ci == nullptr) {
    fail("Parameter 'createinfo' is invalid");
    return nullptr;
  }
  logCall("SDL_CreateGPUShader")
      .op(ci->stage == SDL_GPU_SHADERSTAGE_VERTEX ? "vertex" : "fragment")
      .hex(ci->format)
      .u(ci->code_size)
      .u(ci->num_samplers)
      .u(ci->num_storage_buffers)
      .u(ci->num_uniform_buffers);
  if (d == nullptr) {
    fail("Invalid GPU device");
    return nullptr;
  }
  if (injectedFailure("SDL_CreateGPUShader")) return nullptr;
  if (ci->format != SDL_GPU_SHADERFORMAT_SPIRV) {
    fail("Incompatible shader format for GPU backend");
    return nullptr;
  }
  if (ci->entrypoint == nullptr || std::strcmp(ci->entrypoint, "main") != 0) {
    fail("stand-in: shader: entry point must be \"main\"");
    return nullptr;
  }
  // Gathers what the caller declares about the shader, for checkSpirv to hold against the code. An
  // empty reason means it was accepted.
  ShaderCounts counts{ci->stage == SDL_GPU_SHADERSTAGE_FRAGMENT, ci->num_samplers, ci->num_storage_textures,
                      ci->num_storage_buffers, ci->num_uniform_buffers};
  if (std::string why = checkSpirv(ci->code, ci->code_size, counts); !why.empty()) {
    // setError and not fail: the reason is finished text, and a percent sign in it would be taken
    // as a format.
    setError(why);
    return nullptr;
  }
  auto s = std::make_unique<Shader>();
  // Numbers are drawn only once the checks are through, so a refused create doesn't shift the ids
  // that follow in the log.
  s->id = d->nextId++;
  s->stage = ci->stage;
  // The pipeline code tells its five kinds apart by these counts, so they must be kept with the
  // shader.
  s->samplers = ci->num_samplers;
  s->storageBuffers = ci->num_storage_buffers;
  s->uniforms = ci->num_uniform_buffers;
  s->storageTextures = ci->num_storage_textures;
  auto* out = reinterpret_cast<SDL_GPUShader*>(s.get());
  d->shaders.push_back(std::move(s));
  return out;
}

// No flush is needed: a pipeline is given only its id and kind, so a shader may go as soon as its
// pipelines have been made.
void vantrel::sdl3::SDL_ReleaseGPUShader(SDL_GPUDevice* h, SDL_GPUShader* s) {
  Device* d = dev(h);
  Shader* sh = d != nullptr ? find(d->shaders, s) : nullptr;
  logCall("SDL_ReleaseGPUShader").handle("shader", sh != nullptr ? sh->id : 0);
  if (sh != nullptr) release(d->shaders, sh);
}

SDL_GPUGraphicsPipeline* vantrel::sdl3::SDL_CreateGPUGraphicsPipeline(SDL_GPUDevice* h,
                                                                      const SDL_GPUGraphicsPipelineCreateInfo* ci) {
  // The shaders' code is not looked at here. The kind follows from the resource counts of the two
  // shaders and the blend state, and a combination that matches none is refused.
  Device* d = dev(h);
  if (ci == nullptr) {
    fail("Parameter 'createinfo' is invalid");
    return nullptr;
  }
  Shader* vs = d != nullptr ? find(d->shaders, ci->vertex_shader) : nullptr;
  Shader* fs = d != nullptr ? find(d->shaders, ci->fragment_shader) : nullptr;
  // The Logger is kept so that the kind can be added to the same record once it is known; a
  // refused call shows the two shaders only.
  auto pipeLog = logCall("SDL_CreateGPUGraphicsPipeline");
  pipeLog.handle("shader", vs != nullptr ? vs->id : 0).handle("shader", fs != nullptr ? fs->id : 0);
  if (d == nullptr) {
    fail("Invalid GPU device");
    return nullptr;
  }
  if (injectedFailure("SDL_CreateGPUGraphicsPipeline")) return nullptr;
  // Both were looked up in this device's list, so a shader made on another device counts as
  // missing.
  if (vs == nullptr || fs == nullptr || vs->stage != SDL_GPU_SHADERSTAGE_VERTEX ||
      fs->stage != SDL_GPU_SHADERSTAGE_FRAGMENT) {
    fail("stand-in: pipeline needs a vertex and a fragment shader of this device");
    return nullptr;
  }
  const auto& ti = ci->target_info;
  // State that the software drawing has no use for is refused and not ignored, so a caller learns
  // of it at creation.
  if (ti.num_color_targets != 1 || ti.color_target_descriptions == nullptr || ti.has_depth_stencil_target ||
      ci->vertex_input_state.num_vertex_buffers != 0 || ci->vertex_input_state.num_vertex_attributes != 0 ||
      ci->primitive_type != SDL_GPU_PRIMITIVETYPE_TRIANGLELIST ||
      ci->multisample_state.sample_count != SDL_GPU_SAMPLECOUNT_1) {
    fail("stand-in: pipeline takes one colour target, triangle lists, one sample, no vertex buffers and no "
         "depth target");
    return nullptr;
  }
  const auto& cd = ti.color_target_descriptions[0];
  if (!isColourFormat(cd.format)) {
    fail("stand-in: pipeline colour target format %u not supported", cd.format);
    return nullptr;
  }
  const auto& b = cd.blend_state;
  // Premultiplied over: source plus destination times one minus source alpha. A source of 0.25
  // with alpha 0.5 over 1.0 gives 0.25 + 0.5 = 0.75.
  bool over = blendIs(b, SDL_GPU_BLENDFACTOR_ONE, SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_GPU_BLENDFACTOR_ONE,
                      SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA);
  // Colours are summed while the alpha factors, zero and one, keep the destination's alpha as it
  // was.
  bool add = blendIs(b, SDL_GPU_BLENDFACTOR_ONE, SDL_GPU_BLENDFACTOR_ONE, SDL_GPU_BLENDFACTOR_ZERO,
                     SDL_GPU_BLENDFACTOR_ONE);
  bool none = !b.enable_blend;
  // Counts must match exactly, and a shader with storage textures matches no kind.
  auto counts = [](const Shader* s, uint32_t smp, uint32_t sto, uint32_t uni) {
    return s->samplers == smp && s->storageBuffers == sto && s->uniforms == uni && s->storageTextures == 0;
  };
  // Told apart by the vertex stage: one storage and one uniform buffer against no resources at
  // all. A draw still takes one instance in either case.
  bool instanced = counts(vs, 0, 1, 1), fullscreen = counts(vs, 0, 0, 0);
  Pipe kind;
  // Shape and Glyph differ only in the fragment sampler. Blur, Over and Add have the same counts
  // and differ only in blending, so a new kind must differ in one or the other.
  if (instanced && counts(fs, 0, 0, 0) && over) {
    kind = Pipe::Shape;
  } else if (instanced && counts(fs, 1, 0, 0) && over) {
    kind = Pipe::Glyph;
  } else if (fullscreen && counts(fs, 1, 0, 1) && none) {
    kind = Pipe::Blur;
  } else if (fullscreen && counts(fs, 1, 0, 1) && over) {
    kind = Pipe::Over;
  } else if (fullscreen && counts(fs, 1, 0, 1) && add) {
    kind = Pipe::Add;
  } else {
    fail("stand-in: unknown pipeline (vertex shader: %u samplers, %u storage buffers, %u uniform buffers; "
         "fragment shader: %u samplers, %u storage buffers, %u uniform buffers; blend %s)",
         vs->samplers, vs->storageBuffers, vs->uniforms, fs->samplers, fs->storageBuffers, fs->uniforms,
         none ? "off" : over ? "premultiplied over" : add ? "additive" : "other");
    return nullptr;
  }
  auto p = std::make_unique<Pipeline>();
  p->id = d->nextId++;
  p->kind = kind;
  pipeLog.op(pipeName(kind));
  auto* out = reinterpret_cast<SDL_GPUGraphicsPipeline*>(p.get());
  d->pipelines.push_back(std::move(p));
  return out;
}

void vantrel::sdl3::SDL_ReleaseGPUGraphicsPipeline(SDL_GPUDevice* h, SDL_GPUGraphicsPipeline* p) {
  Device* d = dev(h);
  Pipeline* pp = d != nullptr ? find(d->pipelines, p) : nullptr;
  logCall("SDL_ReleaseGPUGraphicsPipeline").handle("pipeline", pp != nullptr ? pp->id : 0);
  if (pp != nullptr) release(d->pipelines, pp);
}

SDL_GPUSampler* vantrel::sdl3::SDL_CreateGPUSampler(SDL_GPUDevice* h, const SDL_GPUSamplerCreateInfo* ci) {
  Device* d = dev(h);
  if (ci == nullptr) {
    fail("Parameter 'createinfo' is invalid");
    return nullptr;
  }
  logCall("SDL_CreateGPUSampler")
      .op(ci->min_filter == SDL_GPU_FILTER_LINEAR ? "linear" : "nearest")
      .op(ci->mag_filter == SDL_GPU_FILTER_LINEAR ? "linear" : "nearest")
      .u(ci->mipmap_mode)
      .u(ci->address_mode_u)
      .u(ci->address_mode_v)
      .u(ci->address_mode_w);
  if (d == nullptr) {
    fail("Invalid GPU device");
    return nullptr;
  }
  if (injectedFailure("SDL_CreateGPUSampler")) return nullptr;
  // A Sampler holds a single linear flag, so two different filters could not be represented. The
  // mipmap and address modes are logged and have no other effect here.
  if (ci->min_filter != ci->mag_filter) {
    fail("stand-in: sampler: minification and magnification filters must match");
    return nullptr;
  }
  auto s = std::make_unique<Sampler>();
  s->id = d->nextId++;
  s->linear = ci->min_filter == SDL_GPU_FILTER_LINEAR;
  auto* out = reinterpret_cast<SDL_GPUSampler*>(s.get());
  d->samplers.push_back(std::move(s));
  return out;
}

void vantrel::sdl3::SDL_ReleaseGPUSampler(SDL_GPUDevice* h, SDL_GPUSampler* s) {
  // A waiting draw may still hold this sampler from its bind.
  flushDraws();
  Device* d = dev(h);
  Sampler* ss = d != nullptr ? find(d->samplers, s) : nullptr;
  logCall("SDL_ReleaseGPUSampler").handle("sampler", ss != nullptr ? ss->id : 0);
  if (ss != nullptr) release(d->samplers, ss);
}

SDL_GPUBuffer* vantrel::sdl3::SDL_CreateGPUBuffer(SDL_GPUDevice* h, const SDL_GPUBufferCreateInfo* ci) {
  Device* d = dev(h);
  if (ci == nullptr) {
    fail("Parameter 'createinfo' is invalid");
    return nullptr;
  }
  logCall("SDL_CreateGPUBuffer").hex(ci->usage).u(ci->size);
  if (d == nullptr) {
    fail("Invalid GPU device");
    return nullptr;
  }
  if (injectedFailure("SDL_CreateGPUBuffer")) return nullptr;
  if (ci->size == 0) {
    fail("stand-in: buffer size 0");
    return nullptr;
  }
  auto b = std::make_unique<Buffer>();
  b->id = d->nextId++;
  // Zero-filled, so a draw that reads before the first upload gets the same bytes in every run.
  b->data.assign(ci->size, 0);
  auto* out = reinterpret_cast<SDL_GPUBuffer*>(b.get());
  d->buffers.push_back(std::move(b));
  return out;
}

void vantrel::sdl3::SDL_ReleaseGPUBuffer(SDL_GPUDevice* h, SDL_GPUBuffer* b) {
  // A waiting draw may still read its storage from this buffer.
  flushDraws();
  Device* d = dev(h);
  Buffer* bb = d != nullptr ? find(d->buffers, b) : nullptr;
  logCall("SDL_ReleaseGPUBuffer").handle("buffer", bb != nullptr ? bb->id : 0);
  if (bb != nullptr) release(d->buffers, bb);
}

SDL_GPUTransferBuffer* vantrel::sdl3::SDL_CreateGPUTransferBuffer(SDL_GPUDevice* h,
                                                                  const SDL_GPUTransferBufferCreateInfo* ci) {
  Device* d = dev(h);
  if (ci == nullptr) {
    fail("Parameter 'createinfo' is invalid");
    return nullptr;
  }
  logCall("SDL_CreateGPUTransferBuffer").op(ci->usage == SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD ? "upload" : "download")
      .u(ci->size);
  if (d == nullptr) {
    fail("Invalid GPU device");
    return nullptr;
  }
  if (injectedFailure("SDL_CreateGPUTransferBuffer")) return nullptr;
  if (ci->size == 0) {
    fail("stand-in: transfer buffer size 0");
    return nullptr;
  }
  auto b = std::make_unique<TransferBuffer>();
  b->id = d->nextId++;
  b->data.assign(ci->size, 0);
  auto* out = reinterpret_cast<SDL_GPUTransferBuffer*>(b.get());
  d->transfers.push_back(std::move(b));
  return out;
}

// Needs no flush, unlike the buffer and texture releases: uploads copy at once, so no waiting work
// refers to a transfer buffer.
void vantrel::sdl3::SDL_ReleaseGPUTransferBuffer(SDL_GPUDevice* h, SDL_GPUTransferBuffer* b) {
  Device* d = dev(h);
  TransferBuffer* bb = d != nullptr ? find(d->transfers, b) : nullptr;
  logCall("SDL_ReleaseGPUTransferBuffer").handle("transfer", bb != nullptr ? bb->id : 0);
  if (bb != nullptr) release(d->transfers, bb);
}

SDL_GPUTexture* vantrel::sdl3::SDL_CreateGPUTexture(SDL_GPUDevice* h, const SDL_GPUTextureCreateInfo* ci) {
  Device* d = dev(h);
  if (ci == nullptr) {
    fail("Parameter 'createinfo' is invalid");
    return nullptr;
  }
  logCall("SDL_CreateGPUTexture").u(ci->format).hex(ci->usage).u(ci->width).u(ci->height);
  if (d == nullptr) {
    fail("Invalid GPU device");
    return nullptr;
  }
  if (injectedFailure("SDL_CreateGPUTexture")) return nullptr;
  if (ci->type != SDL_GPU_TEXTURETYPE_2D || ci->layer_count_or_depth != 1 || ci->num_levels != 1 ||
      ci->sample_count != SDL_GPU_SAMPLECOUNT_1) {
    fail("stand-in: texture: only 2D, one layer, one level, one sample");
    return nullptr;
  }
  // The limit keeps the largest texture, 16384 by 16384 with four bytes a texel, at 1 GiB.
  if (ci->width == 0 || ci->height == 0 || ci->width > 16384 || ci->height > 16384) {
    fail("stand-in: texture size %ux%u out of range", ci->width, ci->height);
    return nullptr;
  }
  if (ci->format != SDL_GPU_TEXTUREFORMAT_R8_UNORM && !isColourFormat(ci->format)) {
    fail("stand-in: texture format %u not supported", ci->format);
    return nullptr;
  }
  auto t = std::make_unique<Texture>();
  t->id = d->nextId++;
  t->w = ci->width;
  t->h = ci->height;
  t->format = ci->format;
  // The copies, the render pass and the blit go by this size: one byte a texel for R8, four for
  // the colour formats.
  t->bpp = ci->format == SDL_GPU_TEXTUREFORMAT_R8_UNORM ? 1 : 4;
  zeroTexels(t->data, static_cast<size_t>(t->w) * t->h * t->bpp);
  auto* out = reinterpret_cast<SDL_GPUTexture*>(t.get());
  d->textures.push_back(std::move(t));
  // A colour texture that is both drawn into and sampled is copied to a
  // window of its size (a kept scene) or blurred.
  constexpr SDL_GPUTextureUsageFlags kDrawnAndSampled = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
  // Compared with the whole mask, since a test for non-zero would also accept a texture with just
  // one of the two uses.
  if ((ci->usage & kDrawnAndSampled) == kDrawnAndSampled && ci->format != SDL_GPU_TEXTUREFORMAT_R8_UNORM)
    reserveFullDraw(ci->width);
  return out;
}

void vantrel::sdl3::SDL_ReleaseGPUTexture(SDL_GPUDevice* h, SDL_GPUTexture* t) {
  // Waiting draws may sample this texture or draw into it.
  flushDraws();
  Device* d = dev(h);
  Texture* tt = d != nullptr ? find(d->textures, t) : nullptr;
  logCall("SDL_ReleaseGPUTexture").handle("texture", tt != nullptr ? tt->id : 0);
  if (tt != nullptr) release(d->textures, tt);
}

// ---- command buffers ----

SDL_GPUCommandBuffer* vantrel::sdl3::SDL_AcquireGPUCommandBuffer(SDL_GPUDevice* h) {
  Device* d = dev(h);
  if (d == nullptr) {
    logCall("SDL_AcquireGPUCommandBuffer").handle("cmd", 0);
    fail("Invalid GPU device");
    return nullptr;
  }
  if (injectedFailure("SDL_AcquireGPUCommandBuffer")) return nullptr;
  CommandBuffer* c = nullptr;
  // Takes the first slot that has been submitted and adds one only when all are in use. The id
  // stays with the slot, so the same cmd number can stand for many frames in a log.
  for (auto& p : d->cmds) {
    if (!p->inUse) {
      c = p.get();
      break;
    }
  }
  if (c == nullptr) {
    d->cmds.push_back(std::make_unique<CommandBuffer>());
    c = d->cmds.back().get();
    c->id = d->nextId++;
  }
  c->inUse = true;
  c->acquired = nullptr;
  // A slot can come back with a pass still open, after a submit that failed for instance, and that
  // would block every new pass. The back pointer has to be set after the reset, which clears it.
  c->pass = RenderPass{};
  c->pass.cmd = c;
  c->copy = CopyPass{};
  c->copy.cmd = c;
  // Uniforms start from zero, so a frame that forgets to push doesn't inherit those of the slot's
  // last use.
  std::memset(c->vertexUniform, 0, sizeof c->vertexUniform);
  std::memset(c->fragmentUniform, 0, sizeof c->fragmentUniform);
  logCall("SDL_AcquireGPUCommandBuffer").handle("cmd", c->id);
  return reinterpret_cast<SDL_GPUCommandBuffer*>(c);
}

bool vantrel::sdl3::SDL_WaitAndAcquireGPUSwapchainTexture(SDL_GPUCommandBuffer* h, SDL_Window* win,
                                                          SDL_GPUTexture** tex, Uint32* w, Uint32* hh) {
  // The swapchain texture may be replaced below while waiting draws still target the old one.
  flushDraws();
  CommandBuffer* c = cmdOf(h);
  Window* wn = findWindow(win);
  auto l = logCall("SDL_WaitAndAcquireGPUSwapchainTexture");
  l.handle("cmd", c != nullptr ? c->id : 0).u(wn != nullptr ? windowId(wn) : 0);
  // Cleared before any check, so every early return leaves a null texture and a size of 0 by 0.
  if (tex != nullptr) *tex = nullptr;
  if (w != nullptr) *w = 0;
  if (hh != nullptr) *hh = 0;
  if (c == nullptr) return fail("Invalid command buffer");
  if (tex == nullptr) return fail("Parameter 'swapchain_texture' is invalid");
  Claim* cl = nullptr;
  // A command buffer has no pointer to its device, so the claim is searched for by window across
  // all devices.
  for (auto& d : devices()) {
    if (Claim* x = claimOf(d.get(), wn)) cl = x;
  }
  if (cl == nullptr) return fail("Window has not been claimed by this device");
  if (c->acquired != nullptr) return fail("Swapchain texture already acquired in this command buffer");
  // Success without a texture: the caller must test the texture as well as the result. Nothing is
  // noted as acquired, so the submit presents nothing.
  if (windowMinimized(wn)) {
    l.handle("texture", 0);
    return true;
  }
  int pw = 0, ph = 0;
  windowPixels(wn, &pw, &ph);
  // The texture is kept while the window keeps its size, so it still holds the last frame. Going
  // from 800x600 to 1024x600 makes a new, zeroed one with a new id.
  if (!cl->swap || cl->swap->w != static_cast<uint32_t>(pw) || cl->swap->h != static_cast<uint32_t>(ph)) {
    // The new id has to come from the device that holds the claim, so that it stays unique among
    // that device's resources.
    Device* owner = nullptr;
    for (auto& d : devices()) {
      if (claimOf(d.get(), wn) == cl) owner = d.get();
    }
    auto t = std::make_unique<Texture>();
    t->id = owner->nextId++;
    t->w = static_cast<uint32_t>(pw);
    t->h = static_cast<uint32_t>(ph);
    t->format = kSwapFormat;
    t->bpp = 4;
    zeroTexels(t->data, static_cast<size_t>(pw) * ph * 4);
    cl->swap = std::move(t);
  }
  // Marks the claim for the submit to present, and makes a second acquire in this command buffer
  // fail.
  c->acquired = cl;
  *tex = reinterpret_cast<SDL_GPUTexture*>(cl->swap.get());
  if (w != nullptr) *w = cl->swap->w;
  if (hh != nullptr) *hh = cl->swap->h;
  // Completes the record begun above; a failed call ends after the window.
  l.handle("texture", cl->swap->id).u(cl->swap->w).u(cl->swap->h);
  return true;
}

bool vantrel::sdl3::SDL_SubmitGPUCommandBuffer(SDL_GPUCommandBuffer* h) {
  // The frame must be fully drawn before presentFrame reads it.
  flushDraws();
  CommandBuffer* c = cmdOf(h);
  logCall("SDL_SubmitGPUCommandBuffer").handle("cmd", c != nullptr ? c->id : 0);
  if (c == nullptr) return fail("Invalid command buffer");
  // An injected failure presents nothing but gives the slot back, so the handle is used up as it
  // is after a success. What acquired still holds is cleared when the slot is taken again.
  if (injectedFailure("SDL_SubmitGPUCommandBuffer")) {
    c->inUse = false;
    return false;
  }
  bool ok = true;
  // An open pass turns the result to false, yet the rest goes on: the acquired texture is
  // presented and the slot is given back, so the caller can't end the pass and submit again.
  if (c->pass.open || c->copy.open) ok = fail("Cannot submit command buffer while a pass is in progress!");
  if (c->acquired != nullptr && c->acquired->swap) presentFrame(c->acquired->win, *c->acquired->swap);
  // From here on cmdOf refuses the handle until the slot is acquired anew.
  c->inUse = false;
  c->acquired = nullptr;
  return ok;
}

SDL_GPURenderPass* vantrel::sdl3::SDL_BeginGPURenderPass(SDL_GPUCommandBuffer* h, const SDL_GPUColorTargetInfo* ti,
                                                         Uint32 n, const SDL_GPUDepthStencilTargetInfo* ds) {
  // The clear below runs at once and would otherwise overtake draws still waiting for the same
  // target.
  flushDraws();
  CommandBuffer* c = cmdOf(h);
  // The target is read only when the count says there is one.
  Texture* t = ti != nullptr && n > 0 ? findAny<Texture>(ti->texture) : nullptr;
  auto l = logCall("SDL_BeginGPURenderPass");
  l.handle("cmd", c != nullptr ? c->id : 0).handle("texture", idOf(t));
  if (ti != nullptr && n > 0) {
    l.op(loadName(ti->load_op)).f(ti->clear_color.r).f(ti->clear_color.g).f(ti->clear_color.b).f(ti->clear_color.a);
  }
  if (c == nullptr) {
    fail("Invalid command buffer");
    return nullptr;
  }
  // The command buffer holds one pass of each sort, and the two may not overlap.
  if (c->pass.open || c->copy.open) {
    fail("Cannot begin render pass during another pass!");
    return nullptr;
  }
  if (n != 1 || t == nullptr || ds != nullptr || t->bpp != 4) {
    fail("stand-in: render pass takes one colour texture and no depth target");
    return nullptr;
  }
  c->pass.open = true;
  // Pipeline, bindings and scissor start empty in each pass and must be set again. Uniforms carry
  // over, because they are kept on the command buffer.
  c->pass.st = DrawState{};
  c->pass.st.target = t;
  // Load and don't-care both leave the old texels in place, so only clear has work to do.
  if (ti->load_op == SDL_GPU_LOADOP_CLEAR && !recordOnly()) clearTexture(*t, ti->clear_color);
  return reinterpret_cast<SDL_GPURenderPass*>(&c->pass);
}

void vantrel::sdl3::SDL_EndGPURenderPass(SDL_GPURenderPass* h) {
  // Carries out the pass's draws while its target and bindings are still there; a later pass can
  // then sample the result.
  flushDraws();
  RenderPass* p = passOf(h);
  logCall("SDL_EndGPURenderPass").handle("cmd", p != nullptr ? p->cmd->id : 0);
  if (p != nullptr) p->open = false;
}

void vantrel::sdl3::SDL_BindGPUGraphicsPipeline(SDL_GPURenderPass* h, SDL_GPUGraphicsPipeline* pipe) {
  RenderPass* p = passOf(h);
  Pipeline* pp = findAny<Pipeline>(pipe);
  logCall("SDL_BindGPUGraphicsPipeline").handle("pipeline", pp != nullptr ? pp->id : 0).op(pp ? pipeName(pp->kind) : "?");
  // A failed bind leaves the earlier pipeline in force, and since the call returns nothing, only
  // SDL_GetError tells.
  if (p == nullptr || pp == nullptr) {
    fail("stand-in: bind pipeline: invalid render pass or pipeline");
    return;
  }
  p->st.pipe = pp;
}

void vantrel::sdl3::SDL_BindGPUVertexStorageBuffers(SDL_GPURenderPass* h, Uint32 first, SDL_GPUBuffer* const* bufs,
                                                    Uint32 n) {
  RenderPass* p = passOf(h);
  Buffer* b = bufs != nullptr && n > 0 ? findAny<Buffer>(bufs[0]) : nullptr;
  logCall("SDL_BindGPUVertexStorageBuffers").u(first).handle("buffer", b != nullptr ? b->id : 0).u(n);
  // DrawState has a single storage binding, so a second buffer or another slot is refused and not
  // dropped unseen.
  if (p == nullptr || first != 0 || n != 1 || b == nullptr) {
    fail("stand-in: bind storage: one buffer at slot 0");
    return;
  }
  p->st.storage = b;
}

void vantrel::sdl3::SDL_BindGPUFragmentSamplers(SDL_GPURenderPass* h, Uint32 first,
                                                const SDL_GPUTextureSamplerBinding* b, Uint32 n) {
  RenderPass* p = passOf(h);
  Texture* t = b != nullptr && n > 0 ? findAny<Texture>(b->texture) : nullptr;
  Sampler* s = b != nullptr && n > 0 ? findAny<Sampler>(b->sampler) : nullptr;
  logCall("SDL_BindGPUFragmentSamplers")
      .u(first)
      .handle("texture", idOf(t))
      .handle("sampler", s != nullptr ? s->id : 0)
      .op(s != nullptr && s->linear ? "linear" : "nearest")
      .u(n);
  if (p == nullptr || first != 0 || n != 1 || t == nullptr || s == nullptr) {
    fail("stand-in: bind samplers: one texture and sampler at slot 0");
    return;
  }
  // Texture and sampler are set together after all checks, so a refused call can't leave a new
  // texture with an old sampler.
  p->st.tex = t;
  p->st.sampler = s;
}

namespace {
void pushUniform(const char* name, SDL_GPUCommandBuffer* h, Uint32 slot, const void* data, Uint32 len,
                 uint32_t* into) {
  CommandBuffer* c = cmdOf(h);
  uint32_t w[4] = {};
  // Takes at most 16 bytes and pads shorter data with zeros. A push of 8 bytes sets two words and
  // zeroes the other two, even if an earlier push had filled them.
  if (data != nullptr) std::memcpy(w, data, len < 16 ? len : 16);
  logCall(name).u(slot).hex(w[0]).hex(w[1]).hex(w[2]).hex(w[3]).u(len);
  // Testing c covers into as well, because both callers derive into from the same handle and it is
  // null exactly when c is.
  if (c == nullptr || slot != 0 || data == nullptr) {
    fail("stand-in: push uniform: slot 0 with data");
    return;
  }
  std::memcpy(into, w, sizeof w);
}
}  // namespace

void vantrel::sdl3::SDL_PushGPUVertexUniformData(SDL_GPUCommandBuffer* h, Uint32 slot, const void* data, Uint32 len) {
  CommandBuffer* c = cmdOf(h);
  pushUniform("SDL_PushGPUVertexUniformData", h, slot, data, len, c != nullptr ? c->vertexUniform : nullptr);
}

void vantrel::sdl3::SDL_PushGPUFragmentUniformData(SDL_GPUCommandBuffer* h, Uint32 slot, const void* data,
                                                   Uint32 len) {
  CommandBuffer* c = cmdOf(h);
  pushUniform("SDL_PushGPUFragmentUniformData", h, slot, data, len, c != nullptr ? c->fragmentUniform : nullptr);
}

void vantrel::sdl3::SDL_DrawGPUPrimitives(SDL_GPURenderPass* h, Uint32 verts, Uint32 inst, Uint32 firstVertex,
                                          Uint32 firstInstance) {
  RenderPass* p = passOf(h);
  logCall("SDL_DrawGPUPrimitives").u(verts).u(inst).u(firstVertex).u(firstInstance);
  // The checks from here on stand in for what the drawing code needs: when rasterize is reached,
  // the pipeline and the bindings its kind uses are present.
  if (p == nullptr || p->st.pipe == nullptr) {
    fail("stand-in: draw: no render pass or pipeline");
    return;
  }
  if (inst != 1 || firstVertex != 0 || firstInstance != 0) {
    fail("stand-in: draw: one instance from vertex 0");
    return;
  }
  Pipe k = p->st.pipe->kind;
  // Shape needs only the storage buffer, Glyph needs storage and a texture, and the three
  // full-screen kinds need only a texture.
  if ((k == Pipe::Shape || k == Pipe::Glyph) && p->st.storage == nullptr) {
    fail("stand-in: draw: no storage buffer bound");
    return;
  }
  if (k != Pipe::Shape && (p->st.tex == nullptr || p->st.sampler == nullptr)) {
    fail("stand-in: draw: no texture bound");
    return;
  }
  // A scissored blur is always refused. Over and Add may be scissored when texture and target
  // agree in size: 800x600 onto 800x600 passes, 400x300 onto 800x600 fails.
  if (k != Pipe::Shape && k != Pipe::Glyph && p->st.scissored &&
      (k == Pipe::Blur || p->st.tex->w != p->st.target->w || p->st.tex->h != p->st.target->h)) {
    fail("stand-in: draw: a scissored full-screen draw composites a texture of its target's size");
    return;
  }
  // Placed after the checks, so a wrong draw sets the same error in record-only mode.
  if (recordOnly()) return;
  // The uniforms are taken at the draw, so a push made after this draw and before the next one
  // affects only the next.
  std::memcpy(p->st.vertexUniform, p->cmd->vertexUniform, sizeof p->st.vertexUniform);
  std::memcpy(p->st.fragmentUniform, p->cmd->fragmentUniform, sizeof p->st.fragmentUniform);
  rasterize(p->st, verts);
}

void vantrel::sdl3::SDL_SetGPUScissor(SDL_GPURenderPass* h, const SDL_Rect* r) {
  RenderPass* p = passOf(h);
  logCall("SDL_SetGPUScissor")
      .i(r != nullptr ? r->x : 0)
      .i(r != nullptr ? r->y : 0)
      .i(r != nullptr ? r->w : 0)
      .i(r != nullptr ? r->h : 0);
  if (p == nullptr || !p->open || r == nullptr || p->st.target == nullptr) {
    fail("stand-in: scissor: no render pass or rectangle");
    return;
  }
  const int W = static_cast<int>(p->st.target->w), H = static_cast<int>(p->st.target->h);
  // Each edge is clamped by itself, and the far edge is worked out from the unclamped origin. On a
  // 100x50 target, x -10, y 10, w 30, h 100 becomes x 0 to 20 and y 10 to 50. A negative width or
  // height counts as 0 and gives an empty cut.
  Cut c{std::clamp(r->x, 0, W), std::clamp(r->y, 0, H), std::clamp(r->x + std::max(r->w, 0), 0, W),
        std::clamp(r->y + std::max(r->h, 0), 0, H)};
  // A rectangle that covers the whole target counts as no scissor, so the limits on scissored
  // full-screen draws don't apply to it.
  p->st.scissored = !(c.x0 == 0 && c.y0 == 0 && c.x1 == W && c.y1 == H);
  p->st.scissor = c;
}

void vantrel::sdl3::SDL_BlitGPUTexture(SDL_GPUCommandBuffer* h, const SDL_GPUBlitInfo* info) {
  // The copy runs at once, so waiting draws into either texture must land first.
  flushDraws();
  CommandBuffer* c = cmdOf(h);
  Texture* from = info != nullptr ? findAny<Texture>(info->source.texture) : nullptr;
  Texture* to = info != nullptr ? findAny<Texture>(info->destination.texture) : nullptr;
  auto l = logCall("SDL_BlitGPUTexture");
  l.handle("cmd", c != nullptr ? c->id : 0).handle("texture", idOf(from)).handle("texture", idOf(to));
  if (info != nullptr) {
    l.u(info->destination.x).u(info->destination.y).u(info->destination.w).u(info->destination.h);
    l.op(loadName(info->load_op));
  }
  if (c == nullptr) {
    fail("Invalid command buffer");
    return;
  }
  if (c->pass.open || c->copy.open) {
    fail("Cannot blit during a pass!");
    return;
  }
  // Also catches a null info, which leaves both pointers null; the references taken below depend
  // on that.
  if (from == nullptr || to == nullptr) {
    fail("stand-in: blit: invalid source or destination texture");
    return;
  }
  const SDL_GPUBlitRegion& s = info->source;
  const SDL_GPUBlitRegion& d = info->destination;
  // Only what the renderer asks: one texture whole over another of its size.
  if (s.x != 0 || s.y != 0 || d.x != 0 || d.y != 0 || s.w != from->w || s.h != from->h || d.w != to->w ||
      d.h != to->h || from->w != to->w || from->h != to->h || s.mip_level != 0 || d.mip_level != 0 ||
      s.layer_or_depth_plane != 0 || d.layer_or_depth_plane != 0 || info->flip_mode != SDL_FLIP_NONE ||
      info->load_op == SDL_GPU_LOADOP_CLEAR || from->bpp != 4 || to->bpp != 4 || from == to) {
    fail("stand-in: blit: one colour texture whole over another of its size, unflipped, not cleared");
    return;
  }
  if (recordOnly()) return;
  // Source and destination are different textures of equal size with four bytes a texel; the
  // checks above have settled that.
  copyTexture(*to, *from);
}

// ---- copies ----

SDL_GPUCopyPass* vantrel::sdl3::SDL_BeginGPUCopyPass(SDL_GPUCommandBuffer* h) {
  flushDraws();
  CommandBuffer* c = cmdOf(h);
  logCall("SDL_BeginGPUCopyPass").handle("cmd", c != nullptr ? c->id : 0);
  // Keeps passes from overlapping, as in SDL_BeginGPURenderPass.
  if (c == nullptr || c->pass.open || c->copy.open) {
    fail("stand-in: copy pass: invalid command buffer or a pass in progress");
    return nullptr;
  }
  c->copy.open = true;
  return reinterpret_cast<SDL_GPUCopyPass*>(&c->copy);
}

void vantrel::sdl3::SDL_EndGPUCopyPass(SDL_GPUCopyPass* h) {
  CopyPass* p = copyOf(h);
  logCall("SDL_EndGPUCopyPass").handle("cmd", p != nullptr ? p->cmd->id : 0);
  // Nothing is left to carry out, as each upload ran when it was called; closing only makes the
  // handle invalid.
  if (p != nullptr) p->open = false;
}

void* vantrel::sdl3::SDL_MapGPUTransferBuffer(SDL_GPUDevice* h, SDL_GPUTransferBuffer* b, bool cycle) {
  Device* d = dev(h);
  TransferBuffer* t = d != nullptr ? find(d->transfers, b) : nullptr;
  // cycle is only logged. The same memory is handed out each time, which does no harm to earlier
  // uploads because their bytes have already been copied.
  logCall("SDL_MapGPUTransferBuffer").handle("transfer", t != nullptr ? t->id : 0).b(cycle);
  if (t == nullptr) {
    fail("Invalid transfer buffer");
    return nullptr;
  }
  if (injectedFailure("SDL_MapGPUTransferBuffer")) return nullptr;
  // Until the unmap, uploads from this buffer are refused.
  t->mapped = true;
  return t->data.data();
}

void vantrel::sdl3::SDL_UnmapGPUTransferBuffer(SDL_GPUDevice* h, SDL_GPUTransferBuffer* b) {
  Device* d = dev(h);
  TransferBuffer* t = d != nullptr ? find(d->transfers, b) : nullptr;
  logCall("SDL_UnmapGPUTransferBuffer").handle("transfer", t != nullptr ? t->id : 0);
  if (t != nullptr) t->mapped = false;
}

void vantrel::sdl3::SDL_UploadToGPUBuffer(SDL_GPUCopyPass* h, const SDL_GPUTransferBufferLocation* src,
                                          const SDL_GPUBufferRegion* dst, bool cycle) {
  // Waiting draws must still read the buffer's old contents, so they run before the copy
  // overwrites them.
  flushDraws();
  CopyPass* p = copyOf(h);
  TransferBuffer* t = src != nullptr ? findAny<TransferBuffer>(src->transfer_buffer) : nullptr;
  Buffer* b = dst != nullptr ? findAny<Buffer>(dst->buffer) : nullptr;
  logCall("SDL_UploadToGPUBuffer")
      .handle("transfer", t != nullptr ? t->id : 0)
      .u(src != nullptr ? src->offset : 0)
      .handle("buffer", b != nullptr ? b->id : 0)
      .u(dst != nullptr ? dst->offset : 0)
      .u(dst != nullptr ? dst->size : 0)
      .b(cycle);
  if (p == nullptr || t == nullptr || b == nullptr) {
    fail("stand-in: upload: invalid copy pass, transfer buffer or buffer");
    return;
  }
  if (t->mapped) {
    fail("stand-in: upload from a mapped transfer buffer");
    return;
  }
  // Held in 64 bits so that offset plus size can't wrap: an offset of 4294967280 plus 32 stays
  // above the buffer's size and is refused.
  uint64_t n = dst->size;
  if (src->offset + n > t->data.size() || dst->offset + n > b->data.size()) {
    fail("stand-in: upload out of bounds");
    return;
  }
  // The bounds are checked in record-only mode too; just the copy is left out.
  if (!recordOnly()) std::memcpy(b->data.data() + dst->offset, t->data.data() + src->offset, n);
}

void vantrel::sdl3::SDL_UploadToGPUTexture(SDL_GPUCopyPass* h, const SDL_GPUTextureTransferInfo* src,
                                           const SDL_GPUTextureRegion* dst, bool cycle) {
  // Draws that sample this texture or draw into it were issued earlier and must run on the old
  // texels.
  flushDraws();
  CopyPass* p = copyOf(h);
  TransferBuffer* t = src != nullptr ? findAny<TransferBuffer>(src->transfer_buffer) : nullptr;
  Texture* x = dst != nullptr ? findAny<Texture>(dst->texture) : nullptr;
  logCall("SDL_UploadToGPUTexture")
      .handle("transfer", t != nullptr ? t->id : 0)
      .handle("texture", idOf(x))
      .u(dst != nullptr ? dst->x : 0)
      .u(dst != nullptr ? dst->y : 0)
      .u(dst != nullptr ? dst->w : 0)
      .u(dst != nullptr ? dst->h : 0)
      .b(cycle);
  if (p == nullptr || t == nullptr || x == nullptr) {
    fail("stand-in: upload: invalid copy pass, transfer buffer or texture");
    return;
  }
  if (dst->mip_level != 0 || dst->layer != 0 || dst->z != 0 || dst->d != 1 || dst->x + dst->w > x->w ||
      dst->y + dst->h > x->h) {
    fail("stand-in: texture upload region out of bounds");
    return;
  }
  // Zero means the rows are tightly packed, each as long as the region is wide.
  uint32_t rowPixels = src->pixels_per_row != 0 ? src->pixels_per_row : dst->w;
  // The last row needs only its own texels, not a full stride. For a 10 by 3 region with 16 texels
  // a row and 4 bytes each, 16 * 2 * 4 + 10 * 4 = 168 bytes are enough, where whole rows would ask
  // for 192.
  uint64_t need = src->offset + static_cast<uint64_t>(rowPixels) * (dst->h > 0 ? dst->h - 1 : 0) * x->bpp +
                  static_cast<uint64_t>(dst->w) * x->bpp;
  if (need > t->data.size()) {
    fail("stand-in: texture upload reads past the transfer buffer");
    return;
  }
  if (recordOnly()) return;
  noteWrite(*x, nullptr);
  // The new texels may have any alpha, so the mark is dropped without looking at them.
  x->opaque = false;
  bool bgra = x->format == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  for (uint32_t y = 0; y < dst->h; y++) {
    // The two sides step differently: the source by its row length from the offset, the target by
    // the full width of the texture, starting at the region's corner.
    const uint8_t* s = t->data.data() + src->offset + static_cast<size_t>(y) * rowPixels * x->bpp;
    uint8_t* o = x->data.data() + (static_cast<size_t>(dst->y + y) * x->w + dst->x) * x->bpp;
    if (!bgra) {
      std::memcpy(o, s, static_cast<size_t>(dst->w) * x->bpp);
    } else {
      for (uint32_t i = 0; i < dst->w; i++) {
        // Swaps the first and third bytes, so a BGRA upload is stored red first, in the same order
        // as RGBA. The bytes 1, 2, 3, 4 become 3, 2, 1, 4.
        o[i * 4] = s[i * 4 + 2];
        o[i * 4 + 1] = s[i * 4 + 1];
        o[i * 4 + 2] = s[i * 4];
        o[i * 4 + 3] = s[i * 4 + 3];
      }
    }
  }
}
