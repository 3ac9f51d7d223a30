/*
 * Draws a display list into a window through SDL's GPU API and keeps what it drew, so later frames
 * can redraw less. record() builds instances and batches from the list, uploads them with changed
 * atlas pages, chooses how much of the kept textures to reuse, and has a planner fill plan_, which
 * run() turns into passes and draws. breathe() replays the last frame drawn whole at another pulse
 * without building or uploading anything, so it depends on a successful record() that took that
 * route. The held flags are dropped before commands are recorded and set again only after run()
 * succeeds, so a failed frame is not reused.
 */
#include "internal/render/sdlgpu/renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/format.h"
#include "internal/render/sdlgpu/load.h"
#include "internal/render/sdlgpu/shaders.h"
#include "internal/text/atlas.h"
#include "internal/text/source.h"

namespace vantrel::sdlgpu {

using namespace sdl3;

namespace {

// Uniforms are pushed as four 32-bit words, so a float travels by its bit pattern, not its rounded
// value: 1.0f becomes 0x3F800000, not 1.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Fixed-function blending is part of the pipeline, which is why the two composite pipelines share
// their shaders and still need separate entries.
SDL_GPUColorTargetBlendState blendState(int pipe) {
  SDL_GPUColorTargetBlendState b{};
  switch (pipe) {
    case renderer::pipeBlur: break;  // the target is replaced
    case renderer::pipeAdd:
      b.enable_blend = true;
      b.src_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
      b.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
      b.color_blend_op = SDL_GPU_BLENDOP_ADD;
      // Factors zero and one leave the target's alpha as it was: added light brightens the colour
      // without making a translucent target more opaque.
      b.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ZERO;
      b.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
      b.alpha_blend_op = SDL_GPU_BLENDOP_ADD;
      break;
    default:  // premultiplied over
      b.enable_blend = true;
      b.src_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
      // Colour arrives already multiplied by its alpha, hence the source factor of one. A source
      // colour of 0.2 at alpha 0.25 over 0.8 gives 0.2 + 0.8 * 0.75 = 0.8.
      b.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
      b.color_blend_op = SDL_GPU_BLENDOP_ADD;
      b.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
      b.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
      b.alpha_blend_op = SDL_GPU_BLENDOP_ADD;
      break;
  }
  return b;
}

// Resource counts handed to SDL when the shader is created; they have to match what the shader
// itself declares.
struct shaderSpec {
  const char* name;
  uint32_t samplers, uniforms, storage;
};

struct pipeSpec {
  shaderSpec vert, frag;
};

constexpr shaderSpec kFullscreen{"fullscreen.vert", 0, 0, 0};
constexpr shaderSpec kComposite{"composite.frag", 1, 1, 0};

// In the order of renderer::pipeIndex.
constexpr pipeSpec kPipes[renderer::pipeCount] = {
    {{"shape.vert", 0, 1, 1}, {"shape.frag", 0, 0, 0}},
    {{"glyph.vert", 0, 1, 1}, {"glyph.frag", 1, 0, 0}},
    {kFullscreen, {"blur.frag", 1, 1, 0}},
    {kFullscreen, kComposite},
    {kFullscreen, kComposite},
};

// A single-level, single-sample 2D texture that the caller owns. Null means failure, and the
// reason must be fetched with sdlError() before another SDL call can replace it.
SDL_GPUTexture* makeTexture(SDL_GPUDevice* dev, SDL_GPUTextureFormat format, SDL_GPUTextureUsageFlags usage,
                            uint32_t w, uint32_t h) {
  SDL_GPUTextureCreateInfo info{};
  info.type = SDL_GPU_TEXTURETYPE_2D;
  info.format = format;
  info.usage = usage;
  info.width = w;
  info.height = h;
  info.layer_count_or_depth = 1;
  info.num_levels = 1;
  info.sample_count = SDL_GPU_SAMPLECOUNT_1;
  return Lib().SDL_CreateGPUTexture(dev, &info);
}

SDL_GPUTransferBuffer* makeTransfer(SDL_GPUDevice* dev, uint32_t size) {
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  info.size = size;
  return Lib().SDL_CreateGPUTransferBuffer(dev, &info);
}

}  // namespace

// The function pointer itself is tested, so this also works when SDL_GetError was not resolved. An
// empty message counts as no message.
base::Error sdlError() {
  const char* e = Lib().SDL_GetError ? Lib().SDL_GetError() : nullptr;
  return base::New(e && *e ? e : "unknown SDL error");
}

// An empty error means success, so the results of several steps can be folded together without
// losing an earlier failure.
base::Error joinErrors(base::Error a, base::Error b) {
  if (!a) return b;
  if (!b) return a;
  return base::JoinErrors(a, b);
}

// Picks the first entry of formats that the driver accepts, so a driver taking both SPIR-V and MSL
// gets the ".spv" file. The caller owns the returned shader and must release it.
base::Result<SDL_GPUShader*> loadShader(SDL_GPUDevice* dev, const char* name, uint32_t samplers,
                                        uint32_t uniforms, uint32_t storageBuffers) {
  struct format {
    SDL_GPUShaderFormat flag;
    const char* suffix;
    const char* entry;
  };
  static constexpr format formats[] = {{SDL_GPU_SHADERFORMAT_SPIRV, ".spv", "main"},
                                       {SDL_GPU_SHADERFORMAT_DXIL, ".dxil", "main"},
                                       {SDL_GPU_SHADERFORMAT_MSL, ".msl", "main0"}};
  SDL_GPUShaderFormat taken = Lib().SDL_GetGPUShaderFormats(dev);
  const format* use = nullptr;
  for (const format& f : formats) {
    if (taken & f.flag) {
      use = &f;
      break;
    }
  }
  if (!use) return base::Fail(base::Errorf("shader %s: the GPU driver takes none of SPIR-V, DXIL or MSL", name));
  std::string file = std::string("shaders/") + name + use->suffix;
  auto code = embeddedShader(file);
  if (!code) return base::Fail(base::Errorf("shader %s: %s is not embedded", name, file));
  std::string_view n(name);
  SDL_GPUShaderCreateInfo info{};
  info.code_size = code->size();
  info.code = code->data();
  info.entrypoint = use->entry;
  info.format = use->flag;
  // The stage comes from the name alone: whatever does not end in ".vert" is created as a fragment
  // shader.
  info.stage = n.ends_with(".vert") ? SDL_GPU_SHADERSTAGE_VERTEX : SDL_GPU_SHADERSTAGE_FRAGMENT;
  info.num_samplers = samplers;
  info.num_uniform_buffers = uniforms;
  info.num_storage_buffers = storageBuffers;
  SDL_GPUShader* sh = Lib().SDL_CreateGPUShader(dev, &info);
  if (!sh) return base::Fail(base::Errorf("shader %s: %w", name, sdlError()));
  return sh;
}

// Textures and transfer buffers must be released with the device that made them. Renderers only
// borrow these entries, so renderer::release() leaves them alone.
void atlasSet::release(SDL_GPUDevice* dev) {
  for (atlasPages& e : entries) {
    for (SDL_GPUTexture* t : e.textures) Lib().SDL_ReleaseGPUTexture(dev, t);
    for (SDL_GPUTransferBuffer* x : e.transfers) Lib().SDL_ReleaseGPUTransferBuffer(dev, x);
  }
  entries.clear();
}

renderer::renderer(SDL_GPUDevice* dev, const symbols* hot, SDL_GPUTextureFormat format, atlasSet* pages)
    : dev_(dev), c_(hot), format_(format), atlases_(pages) {
  // Room for the longest of the three kinds of plan, so that filling plan_ up to that many steps
  // does not allocate during a frame.
  plan_.reserve(std::max({kPlanSteps, kBreathSteps, kOverlayPatchSteps}));
  overlayRects_.reserve(kBreathRects);
  breaths_.reserve(kBreathRects);
}

renderer::~renderer() { release(); }

// On failure the half-built renderer is released here and again by its destructor; the second call
// does nothing, because release() clears dev_.
base::Result<std::unique_ptr<renderer>> renderer::make(SDL_GPUDevice* dev, SDL_GPUTextureFormat format,
                                                       atlasSet* pages) {
  auto hot = Hot();
  if (!hot) return base::Fail(hot.error());
  std::unique_ptr<renderer> r(new renderer(dev, *hot, format, pages));
  if (base::Error err = r->makePipelines()) {
    r->release();
    return base::Fail(err);
  }
  for (SDL_GPUFilter filter : {SDL_GPU_FILTER_LINEAR, SDL_GPU_FILTER_NEAREST}) {
    SDL_GPUSamplerCreateInfo info{};
    info.min_filter = filter;
    info.mag_filter = filter;
    info.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
    info.address_mode_u = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    info.address_mode_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    info.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    SDL_GPUSampler* s = Lib().SDL_CreateGPUSampler(dev, &info);
    if (!s) {
      // Read before release(), whose SDL calls could overwrite the message.
      base::Error err = sdlError();
      r->release();
      return base::Fail(err);
    }
    (filter == SDL_GPU_FILTER_LINEAR ? r->linear_ : r->nearest_) = s;
  }
  return r;
}

// Builds pipes_ in index order, so i selects both the shaders in kPipes and the blend state. Each
// pair of shaders is released as soon as its pipeline exists or has failed, since a pipeline does
// not need them afterwards.
base::Error renderer::makePipelines() {
  for (int i = 0; i < pipeCount; i++) {
    const pipeSpec& p = kPipes[i];
    auto vs = loadShader(dev_, p.vert.name, p.vert.samplers, p.vert.uniforms, p.vert.storage);
    if (!vs) return vs.error();
    auto fs = loadShader(dev_, p.frag.name, p.frag.samplers, p.frag.uniforms, p.frag.storage);
    if (!fs) {
      Lib().SDL_ReleaseGPUShader(dev_, *vs);
      return fs.error();
    }
    SDL_GPUColorTargetDescription target{};
    target.format = format_;
    target.blend_state = blendState(i);
    SDL_GPUGraphicsPipelineCreateInfo info{};
    info.vertex_shader = *vs;
    info.fragment_shader = *fs;
    info.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
    info.rasterizer_state.fill_mode = SDL_GPU_FILLMODE_FILL;
    info.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
    info.rasterizer_state.front_face = SDL_GPU_FRONTFACE_COUNTER_CLOCKWISE;
    info.multisample_state.sample_count = SDL_GPU_SAMPLECOUNT_1;
    info.target_info.color_target_descriptions = &target;
    info.target_info.num_color_targets = 1;
    pipes_[i] = Lib().SDL_CreateGPUGraphicsPipeline(dev_, &info);
    // The error is captured before the two releases below, for the same reason as in make().
    base::Error err = pipes_[i] ? base::Error() : sdlError();
    Lib().SDL_ReleaseGPUShader(dev_, *vs);
    Lib().SDL_ReleaseGPUShader(dev_, *fs);
    if (err) return err;  // release() frees the pipelines made so far
  }
  return {};
}

// Makes scene_ exactly w by h, dropping a texture of another size together with its contents. On
// failure scene_ is null and the sizes are 0, so the next call tries again.
base::Error renderer::ensureScene(uint32_t w, uint32_t h) {
  if (scene_ && sceneW_ == w && sceneH_ == h) return {};
  if (scene_) Lib().SDL_ReleaseGPUTexture(dev_, scene_);
  sceneW_ = sceneH_ = 0;
  scene_ = makeTexture(dev_, format_, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, w, h);
  if (!scene_) return sdlError();
  sceneW_ = w;
  sceneH_ = h;
  return {};
}

// Clears the slots as well as the textures, so repeated calls and empty slots do no harm.
void renderer::releaseTextures(std::initializer_list<SDL_GPUTexture**> slots) {
  for (SDL_GPUTexture** t : slots) {
    if (*t) Lib().SDL_ReleaseGPUTexture(dev_, *t);
    *t = nullptr;
  }
}

// All or nothing: if one texture fails, those made before it are released and all the slots end up
// null. The slots must own nothing on entry, because they are overwritten without a release.
base::Error renderer::makeTargets(std::initializer_list<target> targets) {
  const SDL_GPUTextureUsageFlags usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
  for (const target& t : targets) {
    *t.slot = makeTexture(dev_, format_, usage, t.w, t.h);
    if (*t.slot) continue;
    base::Error err = sdlError();
    for (const target& made : targets) releaseTextures({made.slot});
    return err;
  }
  return {};
}

// Testing pulseLo_ alone is enough, since makeTargets() leaves both textures or neither.
base::Error renderer::ensurePulses(uint32_t w, uint32_t h) {
  if (pulseLo_ && pulsesW_ == w && pulsesH_ == h) return {};
  releasePulses();
  if (base::Error err = makeTargets({{&pulseHi_, w, h}, {&pulseLo_, w, h}})) return err;
  pulsesW_ = w;
  pulsesH_ = h;
  return {};
}

// under_ goes too: it belongs to a frame of the same size as the pulsed pair, so a resize in
// ensurePulses() invalidates all three.
void renderer::releasePulses() {
  releaseTextures({&pulseHi_, &pulseLo_, &under_});
  pulsesW_ = pulsesH_ = 0;
  underW_ = underH_ = 0;
  underHeld_ = false;
}

// A newly made texture has no contents yet, so underHeld_ stays false until record() has filled
// it.
base::Error renderer::ensureUnder(uint32_t w, uint32_t h) {
  if (under_ && underW_ == w && underH_ == h) return {};
  releaseTextures({&under_});
  underHeld_ = false;
  if (base::Error err = makeTargets({{&under_, w, h}})) return err;
  underW_ = w;
  underH_ = h;
  return {};
}

// far_ is lost with the other glow textures, so farHeld_ must fall with it or a later plan would
// reuse a blur that is gone.
void renderer::releaseGlow() {
  releaseTextures({&sharp_, &glowA_, &glowB_, &far_});
  glowW_ = glowH_ = 0;
  farHeld_ = false;
}

// A null dev_ marks a released renderer and makes further calls do nothing. It is cleared last,
// because the helpers called here still need it.
void renderer::release() {
  if (!dev_) return;
  for (auto*& p : pipes_) {
    if (p) Lib().SDL_ReleaseGPUGraphicsPipeline(dev_, p);
    p = nullptr;
  }
  for (SDL_GPUSampler** s : {&linear_, &nearest_}) {
    if (*s) Lib().SDL_ReleaseGPUSampler(dev_, *s);
    *s = nullptr;
  }
  for (storage* s : {&shapes_, &glyphs_}) {
    if (s->buf) Lib().SDL_ReleaseGPUBuffer(dev_, s->buf);
    if (s->xfer) Lib().SDL_ReleaseGPUTransferBuffer(dev_, s->xfer);
    *s = storage{};
  }
  releaseGlow();
  releasePulses();
  if (scene_) Lib().SDL_ReleaseGPUTexture(dev_, scene_);
  scene_ = nullptr;
  sceneW_ = sceneH_ = 0;
  sceneHeld_ = false;
  pages_ = nullptr;
  dev_ = nullptr;
}

// Makes s hold at least need bytes. Growing replaces both buffers and loses their contents, so
// callers size the storage before they copy into it. The first call creates the buffers even when
// need is 0.
base::Error renderer::ensure(storage& s, uint64_t need) {
  if (s.buf && need <= s.size) return {};
  uint32_t size = storageSize(need, s.size);
  // storageSize() answers in 32 bits while need has 64; a result below need means that no buffer
  // can hold the data. The old buffers are still intact at this point.
  if (need > size) return base::Errorf("storage: %d bytes exceed a GPU buffer", need);
  if (s.buf) Lib().SDL_ReleaseGPUBuffer(dev_, s.buf);
  if (s.xfer) Lib().SDL_ReleaseGPUTransferBuffer(dev_, s.xfer);
  uint32_t previous = s.size;
  s = storage{};
  SDL_GPUBufferCreateInfo info{};
  info.usage = SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ;
  info.size = size;
  s.buf = Lib().SDL_CreateGPUBuffer(dev_, &info);
  if (!s.buf) {
    s.size = previous;  // the next attempt still doubles
    return sdlError();
  }
  s.xfer = makeTransfer(dev_, size);
  if (!s.xfer) {
    base::Error err = sdlError();
    Lib().SDL_ReleaseGPUBuffer(dev_, s.buf);
    // With buf null the first test of this function fails, so the remembered size is never
    // mistaken for usable room.
    s.buf = nullptr;
    s.size = previous;
    return err;
  }
  s.size = size;
  return {};
}

// Only sharp_ has the window's size; the other three use the sides given by glowSide(). glowW_ and
// glowH_ store the window's size, which is what later calls compare against.
base::Error renderer::ensureGlow(uint32_t w, uint32_t h) {
  if (sharp_ && glowW_ == w && glowH_ == h) return {};
  releaseGlow();
  const uint32_t gw = glowSide(w), gh = glowSide(h);
  if (base::Error err = makeTargets({{&sharp_, w, h}, {&glowA_, gw, gh}, {&glowB_, gw, gh}, {&far_, gw, gh}}))
    return err;
  glowW_ = w;
  glowH_ = h;
  return {};
}

// Copies the frame's instances and the atlas pages that need it in one copy pass, and chooses
// pages_ for the frame. The pass is closed on error paths too, because a command buffer cannot be
// submitted with a pass open. A failure on one array or page does not stop the others; the errors
// are joined.
base::Error renderer::upload(SDL_GPUCommandBuffer* cmd, text::Atlas* atlas) {
  SDL_GPUCopyPass* copy = c_.beginCopyPass(cmd);
  if (!copy) return sdlError();
  base::Error err = ensure(shapes_, uint64_t(frame_.shapes.size()) * sizeof(shapeInst));
  if (!err) err = ensure(glyphs_, uint64_t(frame_.glyphs.size()) * sizeof(glyphInst));
  if (err) {
    c_.endCopyPass(copy);
    return err;
  }
  struct array {
    storage* s;
    const void* data;
    size_t bytes;
  } arrays[] = {{&shapes_, frame_.shapes.data(), frame_.shapes.size() * sizeof(shapeInst)},
                {&glyphs_, frame_.glyphs.data(), frame_.glyphs.size() * sizeof(glyphInst)}};
  for (const array& a : arrays) {
    if (a.bytes == 0) continue;
    auto mapped = c_.mapTransfer(dev_, a.s->xfer);
    if (!mapped) {
      err = joinErrors(err, mapped.error());
      continue;
    }
    std::memcpy(*mapped, a.data, a.bytes);
    c_.unmapTransfer(dev_, a.s->xfer);
    c_.uploadToBuffer(copy, a.s->xfer, a.s->buf, uint32_t(a.bytes));
  }

  // Looked up again on each upload, since the atlas may differ from the last frame's and adding an
  // entry may move the existing ones.
  pages_ = nullptr;
  if (atlas) {
    for (atlasPages& e : atlases_->entries) {
      if (e.atlas == atlas) pages_ = &e;
    }
    if (!pages_) {
      atlases_->entries.push_back({atlas, {}, {}});
      pages_ = &atlases_->entries.back();
    }
    const uint32_t side = uint32_t(atlas->PageSize());
    for (int i = 0; i < atlas->Pages(); i++) {
      // A page goes up when it changed, and also when this device has no
      // texture for it yet (a device made again after its last window
      // closed starts with none, while the atlas still holds its glyphs).
      if (!atlas->Dirty(i) && size_t(i) < pages_->textures.size()) continue;
      base::Error pageErr;
      // Textures and transfer buffers are pushed in pairs, so index i means the same page in both
      // lists. If creation fails the page remains without a texture, and the test above sends it
      // up again next frame although its dirty mark is cleared.
      while (pages_->textures.size() < size_t(i) + 1 && !pageErr) {
        SDL_GPUTexture* t = makeTexture(dev_, SDL_GPU_TEXTUREFORMAT_R8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER, side, side);
        if (!t) {
          pageErr = sdlError();
          break;
        }
        // R8 takes one byte per texel: a page with a side of 1024 needs 1024 * 1024 = 1048576
        // bytes. The copy below is capped at that size.
        SDL_GPUTransferBuffer* x = makeTransfer(dev_, side * side);
        if (!x) {
          pageErr = sdlError();
          Lib().SDL_ReleaseGPUTexture(dev_, t);
          break;
        }
        pages_->textures.push_back(t);
        pages_->transfers.push_back(x);
      }
      if (!pageErr) {
        auto mapped = c_.mapTransfer(dev_, pages_->transfers[size_t(i)]);
        if (mapped) {
          std::span<const uint8_t> px = atlas->Page(i);
          std::memcpy(*mapped, px.data(), std::min<size_t>(px.size(), size_t(side) * side));
          c_.unmapTransfer(dev_, pages_->transfers[size_t(i)]);
          c_.uploadToTexture(copy, pages_->transfers[size_t(i)], pages_->textures[size_t(i)], side, side);
          // Counts successful uploads. record() passes it to the scene keys, so new texels can
          // make a kept scene count as changed.
          pages_->uploads++;
        } else {
          pageErr = mapped.error();
        }
      }
      err = joinErrors(err, pageErr);
      atlas->ClearDirty(i);  // whether or not the upload worked
    }
  }
  c_.endCopyPass(copy);
  return err;
}

SDL_GPUTexture* renderer::textureOf(texture t, SDL_GPUTexture* swap) const {
  switch (t) {
    case texture::swapchain: return swap;
    case texture::sharp: return sharp_;
    case texture::glowA: return glowA_;
    case texture::glowB: return glowB_;
    case texture::scene: return scene_;
    case texture::far: return far_;
    case texture::pulseHi: return pulseHi_;
    case texture::pulseLo: return pulseLo_;
    case texture::under: return under_;
  }
  return nullptr;
}

// Draws batches from up to but not including to, and stops at the end of the list if to lies
// beyond it. State is bound only when it changes: shapes, then glyphs on pages 0, 0 and 1 take two
// pipeline binds and two sampler binds.
void renderer::drawBatches(SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass, const std::vector<batch>& list,
                           uint32_t from, uint32_t to, uint32_t w, uint32_t h, uint32_t shift) {
  int kind = -1;
  int32_t boundPage = -1;
  for (uint32_t i = from; i < to && i < list.size(); i++) {
    const batch& b = list[i];
    if (b.kind != kind) {
      kind = b.kind;
      bool glyphs = kind == batchGlyphs;
      c_.bindPipeline(pass, pipes_[glyphs ? pipeGlyph : pipeShape]);
      c_.bindVertexStorage(pass, glyphs ? glyphs_.buf : shapes_.buf);
      // The page is bound again after a change of pipeline, even if it is the same page as before.
      boundPage = -1;
    }
    if (kind == batchGlyphs && b.page != boundPage) {
      if (!pages_ || b.page < 0 || size_t(b.page) >= pages_->textures.size()) continue;  // no such page
      c_.bindSampler(pass, pages_->textures[size_t(b.page)], nearest_);
      boundPage = b.page;
    }
    // The shader finds its instances from this first index. shift selects one of the shape copies
    // laid out by uploadPulsed(): with 40 shapes, first 5 and shift 40 read from instance 45.
    // Glyphs are uploaded once, so they are not shifted.
    c_.pushVertexUniform(cmd, bits(float(w)), bits(float(h)), kind == batchGlyphs ? b.first : b.first + shift, 0);
    // Six vertices, two triangles, for each instance; the vertex shader reads the instances from
    // the storage buffer, so no vertex buffer is bound.
    c_.draw(pass, b.count * 6);
  }
}

// Takes one of two routes. A breathing frame may be drawn whole, as a patch or as an overlay
// patch, which leaves it ready for breathe(). Otherwise the scene is drawn direct, filled into
// scene_, reused from it, or kept without its glow.
base::Error renderer::record(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* tex, uint32_t w, uint32_t h,
                             const draw::List& list, text::Source& text, text::Atlas* atlas, float scale,
                             draw::Color background) {
  // build() comes first because upload() copies its instances, and the planning below relies on
  // the pages_ that upload() selects.
  if (base::Error err = frame_.build(list, text, w, h, scale)) return err;
  if (base::Error err = upload(cmd, atlas)) return err;
  stats_.Shapes = int(frame_.shapes.size());
  stats_.Glyphs = int(frame_.glyphs.size());
  stats_.Batches = 0;
  for (const auto& l : frame_.layers) stats_.Batches += int(l.size());
  stats_.DroppedGlyphs = frame_.dropped;

  planInput in;
  in.width = w;
  in.height = h;
  in.scale = scale;
  in.depth = list.Depth();
  in.bloomGain = bloomGain_;
  in.low = low_;
  in.background = background;
  // A scene with effects is drawn into the scene texture and from there
  // into the window; the next frame with the same scene draws only the
  // texture and its overlay. A scene without effects is drawn straight into
  // the window until it stays the same from one frame to the next: then it
  // is kept too, so that a window that changes only its chrome does not
  // draw its lenses again.
  // A frame with breathing halos is drawn whole into the scene texture, so
  // that its breaths draw only what the halos cover. One that differs from
  // the last one in a few places (a live tick, a value that moved) draws
  // again only there, unless an atlas page was evicted (a glyph's texels
  // may have gone to another).
  const uint64_t uploads = pages_ && pages_->atlas ? pages_->atlas->Evictions() : 0;
  const bool comparable = drawnW_ == w && drawnH_ == h && uploads == wholeUploads_ && pages_ == wholePages_ &&
                          background.R == wholeBg_.R && background.G == wholeBg_.G && background.B == wholeBg_.B &&
                          background.A == wholeBg_.A;
  // canBreathe() reads wholeHeld_ and wholeBg_, so this must be evaluated before both are
  // overwritten below.
  const bool held = wholeHeld_ && canBreathe(w, h, background) && comparable;
  wholeUploads_ = uploads;
  wholePages_ = pages_;
  wholeBg_ = background;
  wholeHeld_ = false;
  // The ensure calls return an error, which is true on failure. If a texture cannot be made, the
  // frame falls back to the ordinary route instead of failing.
  const bool whole = breathes(frame_, in) && !ensureScene(w, h) && !ensurePulses(w, h);
  bool calm = false, overlay = false;
  const bool underGlowHeld = underGlowHeld_;
  underGlowHeld_ = false;
  if (whole) {
    reservePatch(frame_, patch_);
    const float pulse = frame_.pulse;
    // Instances are compared at a fixed pulse of 1; otherwise a frame that differs from the last
    // only in its pulse would look changed at every halo. The real pulse is restored afterwards.
    frame_.setPulse(1);
    instancesOf(frame_, drawnNext_);
    frame_.setPulse(pulse);
    if (comparable) {
      pulseRects(frame_, w, h, patch_.rects);
      diffRects(drawn_, drawnNext_, w, h, patch_.rects);
      uint64_t area = 0;
      for (const cutRect& r : patch_.rects) area += uint64_t(r.w) * uint64_t(r.h);
      // Calm means that the rectangles cover less than a third of the window, with overlaps
      // counted twice. In a window of 1200 by 900, 1080000 pixels, a sum of 300000 is calm
      // (900000) and one of 400000 is not (1200000).
      calm = area * 3 < uint64_t(w) * h;
    }
    // However much of it changed: drawn over the frame kept without it.
    overlay = held && overlayOnly(in, w, h);
    // Only after overlayOnly(), which compares the previous instances in drawn_ with the new ones
    // in drawnNext_.
    drawn_.swap(drawnNext_);
  }
  // While the frames keep changing much (a scrub, a glide), a breathing
  // frame is drawn straight like any other: the copy through the texture
  // would be paid every frame. The first that changes little is drawn whole.
  if (whole && (calm || overlay || !moving_)) {
    // A patch draws its instances sharp: a frame with effects is drawn
    // whole again.
    const bool effects = sceneEffects(frame_, in);
    const bool patch = calm && held && !effects;
    reach_ = breathReach(frame_, in);
    // The first large change is still drawn whole and sets moving_; a second in a row finds it set
    // and takes the ordinary route. A calm or overlay frame clears it again.
    moving_ = !calm && !overlay;
    in.scene = sceneUse::whole;
    farHeld_ = false;  // blurred anew at each pulse, the last at 0
    // This route draws into scene_ as well, so whatever the ordinary route kept there no longer
    // counts.
    sceneKey_.clear();
    sceneHeld_ = false;
    drawnW_ = w;
    drawnH_ = h;
    lastScene_ = in.scene;
    // An overlay that changed away from the breaths is drawn again over
    // the frame kept without it; the scene under it, effects and all, stays.
    const bool under = overlay || (effects && !patch);
    // Dropped until run() succeeds. For an overlay the texture already has the right size, as
    // overlayOnly() checked, so only a full draw with effects has to make it.
    underHeld_ = false;
    if (under && !overlay) {
      if (base::Error err = ensureUnder(w, h)) return err;
    }
    if (overlay) {
      // From here patch_.rects holds the overlay's changes, not the halos; patched_ is reset below
      // so that breathRects() works the halos out again.
      patch_.rects = overlayRects_;
      makePatch(frame_, w, h, background, patch_, true);
      if (base::Error err = uploadPulsed(cmd, patch_, patch_.shapes, patch_.glyphs, frame_.pulse)) return err;
      planOverlayPatch(patch_, breaths_, frame_.pulse, plan_);
    } else if (patch) {
      makePatch(frame_, w, h, background, patch_);
      if (base::Error err = uploadPulsed(cmd, patch_, patch_.shapes, patch_.glyphs, frame_.pulse)) return err;
      planPatch(patch_, plan_);
    } else {
      if (base::Error err = uploadPulsed(cmd, frame_, frame_.shapes, frame_.glyphs, frame_.pulse)) return err;
      planFrame(frame_, in, plan_);
      if (needsGlow(plan_)) {
        if (base::Error err = ensureGlow(w, h)) return err;
      }
    }
    if (base::Error err = run(cmd, tex, w, h)) return err;
    wholeHeld_ = true;
    underHeld_ = under;
    patched_ = false;
    // The pulse now on screen, against which breathShows() measures the next one.
    shownPulse_ = frame_.pulse;
    return {};
  }
  // A breathing frame that gets here changed too much, so the streak goes on; a frame that does
  // not breathe ends it.
  moving_ = whole;
  bool kept = sceneKept(frame_, in);
  bool same = false;
  // Only a scene on an opaque background is compared with the last one. A translucent one is kept
  // only if sceneKept() asks for it, and is never reused.
  if (in.background.A >= 1) {
    sceneKey(frame_, in, pages_, pages_ ? pages_->uploads : 0, sceneNext_);
    same = sceneNext_ == sceneKey_;
    // Swapping instead of copying keeps the storage of both keys for the next frame.
    if (!same) sceneKey_.swap(sceneNext_);
    kept = kept || same;
  } else {
    sceneKey_.clear();
  }
  // Reuse needs an equal key and a texture whose last fill succeeded; a kept scene without both is
  // filled again.
  in.scene = !kept ? sceneUse::direct : same && sceneHeld_ ? sceneUse::reuse : sceneUse::fill;
  // The texture is made once the window's size held for a frame, so that a
  // scene that changed every frame and then stays does not allocate while
  // the window is still. Without it the scene is drawn as before.
  const bool sized = w == drawnW_ && h == drawnH_;
  // Set only after sized has compared this frame with the previous size.
  drawnW_ = w;
  drawnH_ = h;
  // ensureScene() is true on failure, so a kept scene that gets no texture is drawn direct. For a
  // scene not yet kept, the call only prepares the texture for a later frame.
  if ((kept || (sized && in.background.A >= 1)) && ensureScene(w, h) && kept) in.scene = sceneUse::direct;
  // A scene that glows and keeps changing (it changed in the frame before
  // too) is kept without its glow, which is drawn over the texture's copy in
  // the window: while only its emissive layer changes (ripples), that is
  // all that is drawn. One that changed once, or stays, goes into the
  // texture whole.
  const bool changing = changed_ && !same;
  changed_ = !same && in.background.A >= 1;
  if (in.scene == sceneUse::fill && changing && glows(frame_, in)) {
    underGlowKey(frame_, in, pages_, pages_ ? pages_->uploads : 0, underGlowNext_);
    const bool under = underGlowHeld && underGlowNext_ == underGlowKey_;
    // With a glowing scene that is kept and changes every frame, the first change is a plain fill,
    // the second fills the texture without glow, and from the third on glowOver applies while the
    // key under the glow stays equal.
    if (!under) underGlowKey_.swap(underGlowNext_);
    in.scene = under ? sceneUse::glowOver : sceneUse::fillUnder;
  }
  // Until this frame's commands are recorded whole, the texture holds nothing.
  sceneHeld_ = false;
  const bool far = in.scene != sceneUse::reuse && in.scene != sceneUse::glowOver && farBlurred(frame_, in);
  if (far) {
    farKey(frame_, in, pages_, pages_ ? pages_->uploads : 0, farNext_);
    // The size is compared here because ensureGlow() runs later and would discard far_ if the
    // window had changed.
    in.farKept = farHeld_ && farNext_ == farKey_ && glowW_ == w && glowH_ == h;
    if (!in.farKept) farKey_.swap(farNext_);
    farHeld_ = false;
  }
  planFrame(frame_, in, plan_);
  lastScene_ = in.scene;
  if (needsGlow(plan_)) {
    if (base::Error err = ensureGlow(w, h)) return err;
  }
  if (base::Error err = run(cmd, tex, w, h)) return err;
  // A texture without its glow is not a complete scene, so it never sets sceneHeld_: once the
  // scene stops changing, it is filled once more, glow included, before it can be reused.
  underGlowHeld_ = in.scene == sceneUse::fillUnder || in.scene == sceneUse::glowOver;
  sceneHeld_ = in.scene != sceneUse::direct && !underGlowHeld_;
  if (far) farHeld_ = true;
  return {};
}

// True when the change since the last frame can be drawn over the kept under_ texture: it fits the
// window, the scene has effects, diffRects() reports no change under the overlay, and the changed
// places do not meet the halos. Leaves overlayRects_ and breaths_ filled for record() to use.
bool renderer::overlayOnly(const planInput& in, uint32_t w, uint32_t h) {
  if (!underHeld_ || underW_ != w || underH_ != h || !sceneEffects(frame_, in)) return false;
  overlayRects_.clear();
  bool under = false;
  diffRects(drawn_, drawnNext_, w, h, overlayRects_, &under);
  if (under) return false;
  // The halos are measured with the reach that effects give them, so an overlay change that
  // touches only their spread is refused too.
  pulseRects(frame_, w, h, breaths_, breathReach(frame_, in));
  return !meets(overlayRects_, breaths_);
}

// The size is checked against the scene texture, because a breath works on textures kept at that
// size.
bool renderer::canBreathe(uint32_t w, uint32_t h, draw::Color background) const {
  return wholeHeld_ && w == sceneW_ && h == sceneH_ && background.R == wholeBg_.R && background.G == wholeBg_.G &&
         background.B == wholeBg_.B && background.A == wholeBg_.A;
}

// Uses the frame, buffers and textures left by the last record(). Clearing wholeHeld_ first means
// that a failed breath forces the next frame to be drawn whole.
base::Error renderer::breathe(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* tex, uint32_t w, uint32_t h, float pulse) {
  if (!wholeHeld_) return base::Errorf("breathe: no frame drawn whole to breathe");
  wholeHeld_ = false;
  breathRects();
  planBreath(patch_.rects, pulse, plan_);
  lastScene_ = sceneUse::whole;
  if (base::Error e = run(cmd, tex, w, h)) return e;
  wholeHeld_ = true;
  shownPulse_ = std::clamp(pulse, 0.0f, 1.0f);
  return {};
}

// Computed once for each frame drawn whole and shared by breathe() and breathShows(); record()
// clears patched_ when the frame changes.
void renderer::breathRects() {
  if (patched_) return;
  pulseRects(frame_, sceneW_, sceneH_, patch_.rects, reach_);
  weight_ = pulseWeight(frame_, patch_.rects);
  patched_ = true;
}

bool renderer::breathShows(float p) {
  breathRects();
  // A breath is worth drawing if it shifts the result by at least half a step of 255. With weight_
  // 0.1, going from pulse 0.50 to 0.51 gives 0.255 and is skipped, while 0.52 gives 0.51 and is
  // drawn.
  return std::fabs(std::clamp(p, 0.0f, 1.0f) - shownPulse_) * weight_ * 255 >= 0.5f;
}

// Uploads the shapes three times in a row: at the given pulse, at 1 and at 0. With 40 shapes the
// copies start at instances 0, 40 and 80. shapes must be the vector that owner.setPulse()
// rewrites, or the three copies would be equal.
template <typename Pulsed>
base::Error renderer::uploadPulsed(SDL_GPUCommandBuffer* cmd, Pulsed& owner, std::vector<shapeInst>& shapes,
                                   const std::vector<glyphInst>& glyphs, float pulse) {
  SDL_GPUCopyPass* copy = c_.beginCopyPass(cmd);
  if (!copy) return sdlError();
  const size_t one = shapes.size() * sizeof(shapeInst);
  // With room for the copies of a patch of the frame too: its shapes and
  // the background's.
  base::Error err = ensure(shapes_, 3 * uint64_t(one + sizeof(shapeInst)));
  if (!err) err = ensure(glyphs_, uint64_t(glyphs.size()) * sizeof(glyphInst));
  if (!err && one > 0) {
    auto mapped = c_.mapTransfer(dev_, shapes_.xfer);
    if (mapped) {
      auto* to = static_cast<uint8_t*>(*mapped);
      std::memcpy(to, shapes.data(), one);
      owner.setPulse(1);
      std::memcpy(to + one, shapes.data(), one);
      owner.setPulse(0);
      std::memcpy(to + 2 * one, shapes.data(), one);
      // Leaves the owner at its real pulse, which record() reads afterwards.
      owner.setPulse(pulse);
      c_.unmapTransfer(dev_, shapes_.xfer);
      c_.uploadToBuffer(copy, shapes_.xfer, shapes_.buf, uint32_t(3 * one));
    } else {
      err = mapped.error();
    }
  }
  const size_t bytes = glyphs.size() * sizeof(glyphInst);
  if (!err && bytes > 0) {
    auto mapped = c_.mapTransfer(dev_, glyphs_.xfer);
    if (mapped) {
      std::memcpy(*mapped, glyphs.data(), bytes);
      c_.unmapTransfer(dev_, glyphs_.xfer);
      c_.uploadToBuffer(copy, glyphs_.xfer, glyphs_.buf, uint32_t(bytes));
    } else {
      err = mapped.error();
    }
  }
  c_.endCopyPass(copy);
  return err;
}

// Carries out plan_ in order. The plan must open a pass before steps that draw and close it before
// a copy, since SDL does not allow a blit inside a pass.
base::Error renderer::run(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* tex, uint32_t w, uint32_t h) {
  SDL_GPURenderPass* pass = nullptr;
  for (const step& s : plan_) {
    switch (s.what) {
      case step::begin: {
        SDL_GPULoadOp load = s.load == loadOp::clear  ? SDL_GPU_LOADOP_CLEAR
                             : s.load == loadOp::keep ? SDL_GPU_LOADOP_LOAD
                                                      : SDL_GPU_LOADOP_DONT_CARE;
        pass = c_.beginRenderPass(cmd, textureOf(s.tex, tex), {s.clear.R, s.clear.G, s.clear.B, s.clear.A}, load);
        // Nothing is open at this point, so the caller can return the error without ending a pass.
        if (!pass) return sdlError();
        break;
      }
      case step::end:
        c_.endRenderPass(pass);
        pass = nullptr;
        break;
      case step::batches:
        // A patch has its own batch list, matching the instances that uploadPulsed() put in the
        // buffers in place of the frame's.
        drawBatches(cmd, pass, s.layer == kPatchLayer ? patch_.batches : frame_.layers[s.layer], s.from, s.to, w, h,
                    s.shift);
        break;
      case step::fullscreen: {
        int pipe = s.pipe == screenPipe::blur ? pipeBlur : s.pipe == screenPipe::over ? pipeOver : pipeAdd;
        c_.bindPipeline(pass, pipes_[pipe]);
        // The kept scene and the pulsed frames are copied texel for texel.
        const bool texels = s.tex == texture::scene || s.tex == texture::pulseHi || s.tex == texture::pulseLo ||
                            s.tex == texture::under;
        c_.bindSampler(pass, textureOf(s.tex, tex), texels ? nearest_ : linear_);
        c_.pushFragmentUniform(cmd, bits(s.u0), bits(s.u1), 0, 0);
        // Three vertices make one triangle covering the whole target. The vertex shader takes no
        // buffers or uniforms, so nothing else is bound for it.
        c_.draw(pass, 3);
        break;
      }
      case step::scissor: c_.setScissor(pass, s.cut.x, s.cut.y, s.cut.w, s.cut.h); break;
      case step::copy:
        // A swapchain smaller than the kept frame (resized meanwhile) takes
        // what fits; the window then draws a whole frame.
        c_.blit(cmd, textureOf(s.tex, tex), tex, std::min(w, c_.swapWidth()), std::min(h, c_.swapHeight()));
        break;
      // Draws the single shape instance at index s.from, through the same pipeline and buffer as
      // the shape batches.
      case step::background:
        c_.bindPipeline(pass, pipes_[pipeShape]);
        c_.bindVertexStorage(pass, shapes_.buf);
        c_.pushVertexUniform(cmd, bits(float(w)), bits(float(h)), s.from, 0);
        c_.draw(pass, 6);
        break;
    }
  }
  return {};
}

}  // namespace vantrel::sdlgpu
