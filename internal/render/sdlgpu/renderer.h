#pragma once
// The GPU renderer of one window: builds the frame from the display list,
// uploads instances and changed atlas pages in one copy pass, and records
// the planned passes (base, far blurred by depth, emissive with bloom,
// overlay) with five pipelines made from the embedded shaders. Atlas-page
// textures live in an atlasSet shared by every window of a device.
//
// A scene (every layer under the overlay) with effects is drawn into a
// scene texture and from there into the window; a later frame with the same
// scene (by sceneKey) draws only that texture and the overlay: a frame that
// changes only the chrome does not draw the lenses and their glow again. A
// scene without effects goes the same way once it stayed the same for a
// frame (under an opaque background, as every kept scene).
//
// The far layer blurred is kept in a texture of its own: a frame whose far
// layer is the last one's (by farKey) draws it from there without drawing
// and blurring it again.
//
// A frame with pulsed shapes (breathing halos) is drawn whole, overlay
// included, into the scene texture and copied from there, and drawn again
// at pulse 1 and at pulse 0 into two textures of its size (through its
// effects where it has them): breathe then blends those two at another
// pulse, within the rectangles the pulsed shapes cover (grown by the reach
// of a blur), and copies the scene texture again. A pulsed shape's alpha is
// linear in the pulse, so the blend is the frame at that pulse to within a
// unorm step or two where pulsed shapes overlap.
//
// Threading: main thread only, like the window and the text system.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/error.h"
#include "internal/draw/list.h"
#include "internal/render/sdl3/sdl3.h"
#include "internal/render/sdlgpu/calls.h"
#include "internal/render/sdlgpu/frame.h"
#include "internal/render/sdlgpu/plan.h"

namespace vantrel::text {
class Atlas;
class Source;
}  // namespace vantrel::text

namespace vantrel::sdlgpu {

// The counts of the last frame.
struct Stats {
  int Shapes = 0;
  int Glyphs = 0;
  int Batches = 0;
  int DroppedGlyphs = 0;
};

// The GPU textures mirroring one text-system atlas, page by page.
struct atlasPages {
  const text::Atlas* atlas = nullptr;
  std::vector<sdl3::SDL_GPUTexture*> textures;
  std::vector<sdl3::SDL_GPUTransferBuffer*> transfers;
  uint64_t uploads = 0;  // pages uploaded so far, by any window
};

// Every atlas seen on one device.
struct atlasSet {
  std::vector<atlasPages> entries;
  // Frees every page texture and transfer buffer and empties the set.
  void release(sdl3::SDL_GPUDevice* dev);
};

// A GPU buffer with an upload transfer buffer of the same size.
struct storage {
  sdl3::SDL_GPUBuffer* buf = nullptr;
  sdl3::SDL_GPUTransferBuffer* xfer = nullptr;
  uint32_t size = 0;
};

class renderer {
 public:
  enum pipeIndex { pipeShape, pipeGlyph, pipeBlur, pipeOver, pipeAdd, pipeCount };

  // The renderer for a device and its swapchain format; pages is the
  // device's shared set and outlives the renderer.
  static base::Result<std::unique_ptr<renderer>> make(sdl3::SDL_GPUDevice* dev,
                                                      sdl3::SDL_GPUTextureFormat format, atlasSet* pages);
  ~renderer();
  renderer(const renderer&) = delete;
  renderer& operator=(const renderer&) = delete;

  // Frees the pipelines, samplers, storages and offscreen textures (not the
  // shared atlas pages). Safe to call twice.
  void release();

  // Records one frame into cmd on the swapchain texture tex of w x h pixels.
  // atlas may be null (no pages to upload).
  [[nodiscard]] base::Error record(sdl3::SDL_GPUCommandBuffer* cmd, sdl3::SDL_GPUTexture* tex, uint32_t w,
                                   uint32_t h, const draw::List& list, text::Source& text,
                                   text::Atlas* atlas, float scale, draw::Color background);

  calls& hot() { return c_; }
  void setBloom(float gain) { bloomGain_ = gain; }
  void setLowEffects(bool low) { low_ = low; }
  const Stats& stats() const { return stats_; }
  uint32_t shapeStorage() const { return shapes_.size; }
  uint32_t glyphStorage() const { return glyphs_.size; }
  uint32_t glowWidth() const { return glowW_; }
  uint32_t glowHeight() const { return glowH_; }
  // Whether the last frame was drawn whole (it breathes) at w x h over
  // background, so that breathe can draw it again at another pulse.
  bool canBreathe(uint32_t w, uint32_t h, draw::Color background) const;
  // Whether the last frame at pulse p differs from what was drawn last by
  // half a unorm step or more anywhere; a breath that does not is not drawn.
  bool breathShows(float p);
  // Records the last frame again at pulse p without building it: only the
  // rectangles its pulsed shapes cover are blended again.
  [[nodiscard]] base::Error breathe(sdl3::SDL_GPUCommandBuffer* cmd, sdl3::SDL_GPUTexture* tex, uint32_t w,
                                    uint32_t h, float pulse);

  // How the last frame drew its scene.
  sceneUse lastScene() const { return lastScene_; }
  // Forgets the kept scene: the next frame draws its scene again. For a
  // frame whose commands did not reach the GPU.
  void forgetScene() {
    sceneHeld_ = false;
    wholeHeld_ = false;
    farHeld_ = false;
    underHeld_ = false;
    underGlowHeld_ = false;
  }

 private:
  renderer(sdl3::SDL_GPUDevice* dev, const symbols* hot, sdl3::SDL_GPUTextureFormat format, atlasSet* pages);

  base::Error makePipelines();
  // Runs plan_ against the GPU.
  base::Error run(sdl3::SDL_GPUCommandBuffer* cmd, sdl3::SDL_GPUTexture* tex, uint32_t w, uint32_t h);
  // Uploads shapes and glyphs in place of the frame's, the shapes three
  // times: as they are, at pulse 1 and at pulse 0 (setPulse of their owner).
  template <typename Pulsed>
  base::Error uploadPulsed(sdl3::SDL_GPUCommandBuffer* cmd, Pulsed& owner, std::vector<shapeInst>& shapes,
                           const std::vector<glyphInst>& glyphs, float pulse);
  base::Error upload(sdl3::SDL_GPUCommandBuffer* cmd, text::Atlas* atlas);
  base::Error ensure(storage& s, uint64_t need);
  base::Error ensureGlow(uint32_t w, uint32_t h);
  base::Error ensureScene(uint32_t w, uint32_t h);
  base::Error ensurePulses(uint32_t w, uint32_t h);
  void releasePulses();
  base::Error ensureUnder(uint32_t w, uint32_t h);
  // Whether the frame drawn whole differs from the one held only in its
  // overlay, away from its breaths: then overlayRects_ and breaths_ hold
  // where it differs and the breaths' rectangles.
  bool overlayOnly(const planInput& in, uint32_t w, uint32_t h);
  // Makes patch_.rects the last frame's pulsed rectangles.
  void breathRects();
  // Colour targets of the device's format that can be sampled, made all or
  // none; and textures released, their slots emptied.
  struct target {
    sdl3::SDL_GPUTexture** slot;
    uint32_t w, h;
  };
  base::Error makeTargets(std::initializer_list<target> targets);
  void releaseTextures(std::initializer_list<sdl3::SDL_GPUTexture**> slots);
  void releaseGlow();
  void drawBatches(sdl3::SDL_GPUCommandBuffer* cmd, sdl3::SDL_GPURenderPass* pass, const std::vector<batch>& list,
                   uint32_t from, uint32_t to, uint32_t w, uint32_t h, uint32_t shift);
  sdl3::SDL_GPUTexture* textureOf(texture t, sdl3::SDL_GPUTexture* swap) const;

  sdl3::SDL_GPUDevice* dev_;
  calls c_;
  sdl3::SDL_GPUTextureFormat format_;
  sdl3::SDL_GPUGraphicsPipeline* pipes_[pipeCount] = {};
  sdl3::SDL_GPUSampler* linear_ = nullptr;
  sdl3::SDL_GPUSampler* nearest_ = nullptr;
  storage shapes_, glyphs_;
  atlasSet* atlases_;
  atlasPages* pages_ = nullptr;
  sdl3::SDL_GPUTexture* sharp_ = nullptr;
  sdl3::SDL_GPUTexture* glowA_ = nullptr;
  sdl3::SDL_GPUTexture* glowB_ = nullptr;
  sdl3::SDL_GPUTexture* far_ = nullptr;
  uint32_t glowW_ = 0, glowH_ = 0;
  std::vector<uint8_t> farKey_, farNext_;  // the far layer far_ holds blurred; scratch for this frame's
  bool farHeld_ = false;                   // far_ holds the pixels of farKey_'s layer
  sdl3::SDL_GPUTexture* scene_ = nullptr;
  uint32_t sceneW_ = 0, sceneH_ = 0;
  sdl3::SDL_GPUTexture* pulseHi_ = nullptr;  // the frame drawn whole at pulse 1
  sdl3::SDL_GPUTexture* pulseLo_ = nullptr;  // and at pulse 0
  uint32_t pulsesW_ = 0, pulsesH_ = 0;
  sdl3::SDL_GPUTexture* under_ = nullptr;  // a frame with effects drawn whole, without its overlay
  uint32_t underW_ = 0, underH_ = 0;
  bool underHeld_ = false;                 // under_ holds the frame scene_ holds
  std::vector<cutRect> overlayRects_, breaths_;  // where an overlay changed; the breaths' rectangles
  uint32_t drawnW_ = 0, drawnH_ = 0;  // the last frame's size
  std::vector<uint8_t> sceneKey_, sceneNext_;  // the last frame's scene key; scratch for this one's
  bool sceneHeld_ = false;                      // scene_ holds the pixels of sceneKey_'s scene
  std::vector<uint8_t> underGlowKey_, underGlowNext_;  // the scene under its glow scene_ holds; scratch
  bool underGlowHeld_ = false;                         // scene_ holds underGlowKey_'s scene without its glow
  bool changed_ = false;                               // the last frame drawn straight changed its scene
  bool wholeHeld_ = false;                      // scene_ holds the last frame drawn whole
  draw::Color wholeBg_;
  breathPatch patch_;                           // what a frame that differs little draws again
  std::vector<drawnInst> drawn_, drawnNext_;    // the frame drawn whole at pulse 1; scratch for the next
  bool moving_ = false;                         // the last breathing frame changed much or was drawn straight
  uint64_t wholeUploads_ = 0;                   // and the atlas (its evictions) it drew with
  const atlasPages* wholePages_ = nullptr;
  bool patched_ = false;                        // patch_.rects are the frame's pulsed rectangles
  float reach_ = 0;                             // how far the frame's effects spread its pulsed shapes
  float weight_ = 0;                            // pulseWeight of patch_.rects
  float shownPulse_ = 1;                        // the pulse last drawn
  sceneUse lastScene_ = sceneUse::direct;
  float bloomGain_ = 0.8f;
  bool low_ = false;
  frame frame_;
  std::vector<step> plan_;
  Stats stats_;
};

// SDL's current error text as an error value ("unknown SDL error" when SDL
// gives none), and two errors joined one per line (either may be empty).
base::Error sdlError();
base::Error joinErrors(base::Error a, base::Error b);

// Loads one embedded shader in the first format the device takes: SPIR-V,
// DXIL, then MSL (only SPIR-V is embedded).
base::Result<sdl3::SDL_GPUShader*> loadShader(sdl3::SDL_GPUDevice* dev, const char* name, uint32_t samplers,
                                              uint32_t uniforms, uint32_t storageBuffers);

}  // namespace vantrel::sdlgpu
