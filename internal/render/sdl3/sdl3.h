/*
 * Mirrors SDL3's binary interface as C++ declarations, so that code compiled against it can
 * exchange structs, flags and events with a real SDL3 shared library. Input arrives through
 * SDL_PollEvent or SDL_WaitEventTimeout, which fill an SDL_Event whose type value tells which
 * union member may be read. Drawing runs from a command buffer through copy and render passes to a
 * submit, with the create-info records describing the objects used on the way. Two X-macro lists
 * name the functions to bind, and expanding them with different X arguments keeps tables and
 * loaders in step with one list. The static_asserts at the end stop the build when a field is
 * added, resized or moved in a way that breaks a checked size or offset.
 */
#pragma once
// The part of SDL3's C interface (3.4) that the program and the stand-in
// library use: types, values and function declarations, written from SDL3's
// documented ABI so that no SDL3 header is needed to build. The program never
// links these functions: it binds them at run time (internal/render/sdlgpu)
// and uses only their types (decltype). The stand-in library defines them.
// Names are SDL's own, inside vantrel::sdl3; the functions keep C linkage, so
// their symbols are SDL's. Sizes and offsets are checked below for x86-64 and
// other LP64 targets.
//
// Threading: declarations only; SDL's own rules apply (video and GPU calls on
// the main thread, SDL_PushEvent from any thread).
#include <cstddef>
#include <cstdint>

namespace vantrel::sdl3 {

using Uint8 = uint8_t;
using Uint16 = uint16_t;
using Uint32 = uint32_t;
using Uint64 = uint64_t;
using Sint32 = int32_t;

// ---- opaque handles ----
struct SDL_Window;
// These handles stay incomplete types, so the compiler rejects sizeof, delete and copies by value.
// They exist as pointers that SDL hands out and takes back through the matching release or destroy
// function.
struct SDL_GPUDevice;
struct SDL_GPUCommandBuffer;
struct SDL_GPURenderPass;
struct SDL_GPUCopyPass;
struct SDL_GPUBuffer;
struct SDL_GPUTransferBuffer;
struct SDL_GPUTexture;
struct SDL_GPUSampler;
struct SDL_GPUShader;
struct SDL_GPUGraphicsPipeline;

// ---- scalar types ----
using SDL_InitFlags = Uint32;
using SDL_WindowFlags = Uint64;
using SDL_WindowID = Uint32;
using SDL_KeyboardID = Uint32;
using SDL_MouseID = Uint32;
using SDL_TouchID = Uint64;
using SDL_FingerID = Uint64;
using SDL_Keycode = Uint32;
using SDL_Keymod = Uint16;
using SDL_Scancode = Uint32;  // an enum in C, int-sized
using SDL_MouseButtonFlags = Uint32;
using SDL_PropertiesID = Uint32;
using SDL_GPUShaderFormat = Uint32;
using SDL_GPUTextureUsageFlags = Uint32;
using SDL_GPUBufferUsageFlags = Uint32;
using SDL_GPUColorComponentFlags = Uint8;

// C enums are int-sized; each is a 32-bit value here.
using SDL_EventType = Uint32;
using SDL_GPUPrimitiveType = Uint32;
using SDL_GPULoadOp = Uint32;
using SDL_GPUStoreOp = Uint32;
using SDL_GPUTextureType = Uint32;
using SDL_GPUTextureFormat = Uint32;
using SDL_GPUSampleCount = Uint32;
using SDL_GPUShaderStage = Uint32;
using SDL_GPUVertexElementFormat = Uint32;
using SDL_GPUVertexInputRate = Uint32;
using SDL_GPUFillMode = Uint32;
using SDL_GPUCullMode = Uint32;
using SDL_GPUFrontFace = Uint32;
using SDL_GPUCompareOp = Uint32;
using SDL_GPUStencilOp = Uint32;
using SDL_GPUBlendOp = Uint32;
using SDL_GPUBlendFactor = Uint32;
using SDL_GPUFilter = Uint32;
using SDL_GPUSamplerMipmapMode = Uint32;
using SDL_GPUSamplerAddressMode = Uint32;
using SDL_GPUPresentMode = Uint32;
using SDL_GPUSwapchainComposition = Uint32;
using SDL_GPUTransferBufferUsage = Uint32;
using SDL_MouseWheelDirection = Uint32;
using SDL_FlipMode = Uint32;

// ---- values ----
inline constexpr SDL_InitFlags SDL_INIT_VIDEO = 0x00000020u;
// Subsystem flags are separate bits joined with |, so video plus events is 0x20 | 0x4000 = 0x4020.
// The mask given to SDL_QuitSubSystem should name what SDL_Init was given, because SDL counts
// initialisations per subsystem.
inline constexpr SDL_InitFlags SDL_INIT_EVENTS = 0x00004000u;

// Window flags are 64 bits wide, hence the ull suffix; keeping a combined mask in a 32-bit
// variable would drop high flags. The three here combine to 0x8 | 0x20 | 0x2000 = 0x2028.
inline constexpr SDL_WindowFlags SDL_WINDOW_HIDDEN = 0x0000000000000008ull;
inline constexpr SDL_WindowFlags SDL_WINDOW_RESIZABLE = 0x0000000000000020ull;
// With this flag a window can have more pixels than window units, so SDL_GetWindowSize and
// SDL_GetWindowSizeInPixels may return different numbers and must not be used interchangeably.
inline constexpr SDL_WindowFlags SDL_WINDOW_HIGH_PIXEL_DENSITY = 0x0000000000002000ull;

// Formats form a bit mask when a device is created or queried, but a shader's create info names
// one format. SPIRV | MSL is 2 | 16 = 18; testing that mask with & SPIRV gives 2, and with & DXIL
// gives 0.
inline constexpr SDL_GPUShaderFormat SDL_GPU_SHADERFORMAT_INVALID = 0;
inline constexpr SDL_GPUShaderFormat SDL_GPU_SHADERFORMAT_PRIVATE = 1u << 0;
inline constexpr SDL_GPUShaderFormat SDL_GPU_SHADERFORMAT_SPIRV = 1u << 1;
inline constexpr SDL_GPUShaderFormat SDL_GPU_SHADERFORMAT_DXBC = 1u << 2;
inline constexpr SDL_GPUShaderFormat SDL_GPU_SHADERFORMAT_DXIL = 1u << 3;
inline constexpr SDL_GPUShaderFormat SDL_GPU_SHADERFORMAT_MSL = 1u << 4;
inline constexpr SDL_GPUShaderFormat SDL_GPU_SHADERFORMAT_METALLIB = 1u << 5;

// Usage bits must cover every way the texture will be used, since they are fixed at creation. A
// texture that is drawn into and later sampled needs SAMPLER | COLOR_TARGET = 3.
inline constexpr SDL_GPUTextureUsageFlags SDL_GPU_TEXTUREUSAGE_SAMPLER = 1u << 0;
inline constexpr SDL_GPUTextureUsageFlags SDL_GPU_TEXTUREUSAGE_COLOR_TARGET = 1u << 1;
inline constexpr SDL_GPUTextureUsageFlags SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET = 1u << 2;

inline constexpr SDL_GPUBufferUsageFlags SDL_GPU_BUFFERUSAGE_VERTEX = 1u << 0;
inline constexpr SDL_GPUBufferUsageFlags SDL_GPU_BUFFERUSAGE_INDEX = 1u << 1;
inline constexpr SDL_GPUBufferUsageFlags SDL_GPU_BUFFERUSAGE_INDIRECT = 1u << 2;
// A buffer passed to SDL_BindGPUVertexStorageBuffers needs this bit; the VERTEX bit stands for
// classic vertex buffers instead.
inline constexpr SDL_GPUBufferUsageFlags SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ = 1u << 3;

// These two are plain enum values, not bits. UPLOAD is 0, so a test with & can never detect it;
// compare with == instead.
inline constexpr SDL_GPUTransferBufferUsage SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD = 0;
inline constexpr SDL_GPUTransferBufferUsage SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD = 1;

// The four bits fit the Uint8 mask field, and writing all channels is 1 | 2 | 4 | 8 = 15.
inline constexpr SDL_GPUColorComponentFlags SDL_GPU_COLORCOMPONENT_R = 1u << 0;
inline constexpr SDL_GPUColorComponentFlags SDL_GPU_COLORCOMPONENT_G = 1u << 1;
inline constexpr SDL_GPUColorComponentFlags SDL_GPU_COLORCOMPONENT_B = 1u << 2;
inline constexpr SDL_GPUColorComponentFlags SDL_GPU_COLORCOMPONENT_A = 1u << 3;

// Being 0, the triangle list is what a zero-initialised pipeline description gets. A quad takes 6
// vertices as a list but 4 as a strip, so the vertex count in the draw call must agree with the
// choice made here.
inline constexpr SDL_GPUPrimitiveType SDL_GPU_PRIMITIVETYPE_TRIANGLELIST = 0;
inline constexpr SDL_GPUPrimitiveType SDL_GPU_PRIMITIVETYPE_TRIANGLESTRIP = 1;
inline constexpr SDL_GPUPrimitiveType SDL_GPU_PRIMITIVETYPE_LINELIST = 2;
inline constexpr SDL_GPUPrimitiveType SDL_GPU_PRIMITIVETYPE_LINESTRIP = 3;
inline constexpr SDL_GPUPrimitiveType SDL_GPU_PRIMITIVETYPE_POINTLIST = 4;

// LOAD is 0, so a zero-filled target keeps its earlier contents. CLEAR fills it with the record's
// clear_color, while DONT_CARE leaves the contents undefined and suits targets that will be fully
// overwritten.
inline constexpr SDL_GPULoadOp SDL_GPU_LOADOP_LOAD = 0;
inline constexpr SDL_GPULoadOp SDL_GPU_LOADOP_CLEAR = 1;
inline constexpr SDL_GPULoadOp SDL_GPU_LOADOP_DONT_CARE = 2;

inline constexpr SDL_GPUStoreOp SDL_GPU_STOREOP_STORE = 0;
inline constexpr SDL_GPUStoreOp SDL_GPU_STOREOP_DONT_CARE = 1;
// The two RESOLVE values write a multisampled target into resolve_texture, so that field must then
// be set. RESOLVE may discard the multisampled contents; RESOLVE_AND_STORE keeps them as well.
inline constexpr SDL_GPUStoreOp SDL_GPU_STOREOP_RESOLVE = 2;
inline constexpr SDL_GPUStoreOp SDL_GPU_STOREOP_RESOLVE_AND_STORE = 3;

inline constexpr SDL_GPUTextureType SDL_GPU_TEXTURETYPE_2D = 0;
inline constexpr SDL_GPUTextureType SDL_GPU_TEXTURETYPE_2D_ARRAY = 1;
inline constexpr SDL_GPUTextureType SDL_GPU_TEXTURETYPE_3D = 2;
inline constexpr SDL_GPUTextureType SDL_GPU_TEXTURETYPE_CUBE = 3;
inline constexpr SDL_GPUTextureType SDL_GPU_TEXTURETYPE_CUBE_ARRAY = 4;

// The numbering is SDL's and skips from 4 to 12 because the formats between are not named here.
// SDL_GetGPUSwapchainTextureFormat may therefore return a value with no constant in this list, so
// a switch over formats needs a default case.
inline constexpr SDL_GPUTextureFormat SDL_GPU_TEXTUREFORMAT_INVALID = 0;
inline constexpr SDL_GPUTextureFormat SDL_GPU_TEXTUREFORMAT_A8_UNORM = 1;
inline constexpr SDL_GPUTextureFormat SDL_GPU_TEXTUREFORMAT_R8_UNORM = 2;
inline constexpr SDL_GPUTextureFormat SDL_GPU_TEXTUREFORMAT_R8G8_UNORM = 3;
inline constexpr SDL_GPUTextureFormat SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM = 4;
// Differs from R8G8B8A8 in the order of the red and blue bytes. Pixels uploaded in the wrong order
// show red and blue swapped, with no error reported.
inline constexpr SDL_GPUTextureFormat SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM = 12;

// The value is an enum index, not the number of samples: one sample per pixel is 0, which a
// zero-initialised record already holds.
inline constexpr SDL_GPUSampleCount SDL_GPU_SAMPLECOUNT_1 = 0;

inline constexpr SDL_GPUShaderStage SDL_GPU_SHADERSTAGE_VERTEX = 0;
inline constexpr SDL_GPUShaderStage SDL_GPU_SHADERSTAGE_FRAGMENT = 1;

// The fill, cull and front-face values shown are each 0, so a zero-initialised
// SDL_GPURasterizerState means filled triangles, no culling and counter-clockwise fronts. With
// culling off, a mirrored transform cannot make triangles vanish.
inline constexpr SDL_GPUFillMode SDL_GPU_FILLMODE_FILL = 0;
inline constexpr SDL_GPUCullMode SDL_GPU_CULLMODE_NONE = 0;
inline constexpr SDL_GPUFrontFace SDL_GPU_FRONTFACE_COUNTER_CLOCKWISE = 0;
// Zero means "not set" here. It is acceptable in a zero-filled depth or sampler record as long as
// the matching test or compare switch stays false.
inline constexpr SDL_GPUCompareOp SDL_GPU_COMPAREOP_INVALID = 0;

// Unlike many enums above, 0 is not a usable default. Once enable_blend is true, both blend ops
// and all four factors have to be set explicitly.
inline constexpr SDL_GPUBlendOp SDL_GPU_BLENDOP_INVALID = 0;
inline constexpr SDL_GPUBlendOp SDL_GPU_BLENDOP_ADD = 1;
inline constexpr SDL_GPUBlendOp SDL_GPU_BLENDOP_SUBTRACT = 2;
inline constexpr SDL_GPUBlendOp SDL_GPU_BLENDOP_REVERSE_SUBTRACT = 3;
inline constexpr SDL_GPUBlendOp SDL_GPU_BLENDOP_MIN = 4;
inline constexpr SDL_GPUBlendOp SDL_GPU_BLENDOP_MAX = 5;

// Beware that the factor ZERO has the value 1 and ONE has the value 2, because 0 is taken by
// INVALID; writing literal numbers for these would shift the meaning.
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_INVALID = 0;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_ZERO = 1;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_ONE = 2;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_SRC_COLOR = 3;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_COLOR = 4;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_DST_COLOR = 5;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_ONE_MINUS_DST_COLOR = 6;
// Paired with ONE_MINUS_SRC_ALPHA this gives ordinary blending for colours not yet multiplied by
// alpha. A source of 1.0 with alpha 0.25 over 0.5 gives 1.0 * 0.25 + 0.5 * 0.75 = 0.625.
// Premultiplied colours use ONE as the source factor, otherwise alpha is applied twice.
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_SRC_ALPHA = 7;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA = 8;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_DST_ALPHA = 9;
inline constexpr SDL_GPUBlendFactor SDL_GPU_BLENDFACTOR_ONE_MINUS_DST_ALPHA = 10;

// NEAREST takes one texel and LINEAR mixes neighbours. LINEAR can therefore pull in texels from
// just outside a sub-rectangle of a shared texture unless there is a margin around it.
inline constexpr SDL_GPUFilter SDL_GPU_FILTER_NEAREST = 0;
inline constexpr SDL_GPUFilter SDL_GPU_FILTER_LINEAR = 1;

inline constexpr SDL_FlipMode SDL_FLIP_NONE = 0;

inline constexpr SDL_GPUSamplerMipmapMode SDL_GPU_SAMPLERMIPMAPMODE_NEAREST = 0;
inline constexpr SDL_GPUSamplerMipmapMode SDL_GPU_SAMPLERMIPMAPMODE_LINEAR = 1;

// REPEAT is 0, so a zero-initialised sampler wraps around. With linear filtering that blends the
// opposite edge into the border pixels; CLAMP_TO_EDGE has to be asked for.
inline constexpr SDL_GPUSamplerAddressMode SDL_GPU_SAMPLERADDRESSMODE_REPEAT = 0;
inline constexpr SDL_GPUSamplerAddressMode SDL_GPU_SAMPLERADDRESSMODE_MIRRORED_REPEAT = 1;
inline constexpr SDL_GPUSamplerAddressMode SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE = 2;

// VSYNC is supported wherever a window can be claimed, which makes it the fallback. Ask
// SDL_WindowSupportsGPUPresentMode before choosing IMMEDIATE or MAILBOX.
inline constexpr SDL_GPUPresentMode SDL_GPU_PRESENTMODE_VSYNC = 0;
inline constexpr SDL_GPUPresentMode SDL_GPU_PRESENTMODE_IMMEDIATE = 1;
inline constexpr SDL_GPUPresentMode SDL_GPU_PRESENTMODE_MAILBOX = 2;

inline constexpr SDL_GPUSwapchainComposition SDL_GPU_SWAPCHAINCOMPOSITION_SDR = 0;

// Event types.
inline constexpr SDL_EventType SDL_EVENT_QUIT = 0x100;
// The window events from here to HDR_STATE_CHANGED run without a gap from 0x202 to 0x21A, so a
// range test can catch them. They share the SDL_WindowEvent member.
inline constexpr SDL_EventType SDL_EVENT_WINDOW_SHOWN = 0x202;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_HIDDEN = 0x203;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_EXPOSED = 0x204;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_MOVED = 0x205;
// RESIZED reports window units and the next value, PIXEL_SIZE_CHANGED, reports pixels. Render
// target sizes should follow the pixel event, since a change of pixel density can alter pixels
// while the window size stays the same.
inline constexpr SDL_EventType SDL_EVENT_WINDOW_RESIZED = 0x206;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED = 0x207;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_METAL_VIEW_RESIZED = 0x208;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_MINIMIZED = 0x209;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_MAXIMIZED = 0x20A;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_RESTORED = 0x20B;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_MOUSE_ENTER = 0x20C;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_MOUSE_LEAVE = 0x20D;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_FOCUS_GAINED = 0x20E;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_FOCUS_LOST = 0x20F;
// Asks to close one window; SDL_EVENT_QUIT is about the whole application. SDL leaves the window
// open until the program acts.
inline constexpr SDL_EventType SDL_EVENT_WINDOW_CLOSE_REQUESTED = 0x210;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_HIT_TEST = 0x211;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_ICCPROF_CHANGED = 0x212;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_DISPLAY_CHANGED = 0x213;
// A hint to call SDL_GetWindowDisplayScale again, as a scale kept from before the event is out of
// date.
inline constexpr SDL_EventType SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED = 0x214;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_SAFE_AREA_CHANGED = 0x215;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_OCCLUDED = 0x216;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_ENTER_FULLSCREEN = 0x217;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_LEAVE_FULLSCREEN = 0x218;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_DESTROYED = 0x219;
inline constexpr SDL_EventType SDL_EVENT_WINDOW_HDR_STATE_CHANGED = 0x21A;
// Key events carry keys, not text. Typed characters come separately as TEXT_INPUT, so handling
// both for the same purpose would insert a letter twice.
inline constexpr SDL_EventType SDL_EVENT_KEY_DOWN = 0x300;
inline constexpr SDL_EventType SDL_EVENT_KEY_UP = 0x301;
// Carries the unfinished composition of an input method. The text is provisional and is replaced
// by later editing events or by a final TEXT_INPUT.
inline constexpr SDL_EventType SDL_EVENT_TEXT_EDITING = 0x302;
inline constexpr SDL_EventType SDL_EVENT_TEXT_INPUT = 0x303;
inline constexpr SDL_EventType SDL_EVENT_MOUSE_MOTION = 0x400;
inline constexpr SDL_EventType SDL_EVENT_MOUSE_BUTTON_DOWN = 0x401;
inline constexpr SDL_EventType SDL_EVENT_MOUSE_BUTTON_UP = 0x402;
inline constexpr SDL_EventType SDL_EVENT_MOUSE_WHEEL = 0x403;
inline constexpr SDL_EventType SDL_EVENT_FINGER_DOWN = 0x700;
inline constexpr SDL_EventType SDL_EVENT_FINGER_UP = 0x701;
inline constexpr SDL_EventType SDL_EVENT_FINGER_MOTION = 0x702;
// Ends a finger's contact without a normal release. Code that tracks fingers must drop the finger
// here too, or it stays pressed in its state.
inline constexpr SDL_EventType SDL_EVENT_FINGER_CANCELED = 0x703;
inline constexpr SDL_EventType SDL_EVENT_PINCH_BEGIN = 0x710;
inline constexpr SDL_EventType SDL_EVENT_PINCH_UPDATE = 0x711;
inline constexpr SDL_EventType SDL_EVENT_PINCH_END = 0x712;
// Start of the range left to applications, above SDL's own event types. Pushing such an event also
// wakes a thread blocked in SDL_WaitEventTimeout.
inline constexpr SDL_EventType SDL_EVENT_USER = 0x8000;

// Modifier mask bits.
inline constexpr SDL_Keymod SDL_KMOD_NONE = 0x0000;
inline constexpr SDL_Keymod SDL_KMOD_LSHIFT = 0x0001;
inline constexpr SDL_Keymod SDL_KMOD_RSHIFT = 0x0002;
inline constexpr SDL_Keymod SDL_KMOD_LCTRL = 0x0040;
inline constexpr SDL_Keymod SDL_KMOD_RCTRL = 0x0080;
inline constexpr SDL_Keymod SDL_KMOD_LALT = 0x0100;
inline constexpr SDL_Keymod SDL_KMOD_RALT = 0x0200;
inline constexpr SDL_Keymod SDL_KMOD_LGUI = 0x0400;
inline constexpr SDL_Keymod SDL_KMOD_RGUI = 0x0800;
// Joins the left and right bits, here 0x1 | 0x2 = 0x3. Test it with & and compare against zero:
// with only left shift held, mod & 0x3 is 0x1, so a comparison == SDL_KMOD_SHIFT would fail. Lock
// keys set further bits, so comparing the whole mask is unreliable too.
inline constexpr SDL_Keymod SDL_KMOD_SHIFT = SDL_KMOD_LSHIFT | SDL_KMOD_RSHIFT;
inline constexpr SDL_Keymod SDL_KMOD_CTRL = SDL_KMOD_LCTRL | SDL_KMOD_RCTRL;
inline constexpr SDL_Keymod SDL_KMOD_ALT = SDL_KMOD_LALT | SDL_KMOD_RALT;
inline constexpr SDL_Keymod SDL_KMOD_GUI = SDL_KMOD_LGUI | SDL_KMOD_RGUI;

// Mouse buttons.
inline constexpr Uint8 SDL_BUTTON_LEFT = 1;
// Buttons are numbered from 1, with middle before right. In a button-state mask, button n is bit n
// - 1: right is 1 << (3 - 1) = 4, not 3.
inline constexpr Uint8 SDL_BUTTON_MIDDLE = 2;
inline constexpr Uint8 SDL_BUTTON_RIGHT = 3;
inline constexpr Uint8 SDL_BUTTON_X1 = 4;
inline constexpr Uint8 SDL_BUTTON_X2 = 5;

// Key codes (printable keys are their character).
inline constexpr SDL_Keycode SDLK_RETURN = 0x0000000du;
inline constexpr SDL_Keycode SDLK_ESCAPE = 0x0000001bu;
inline constexpr SDL_Keycode SDLK_BACKSPACE = 0x00000008u;
inline constexpr SDL_Keycode SDLK_TAB = 0x00000009u;
inline constexpr SDL_Keycode SDLK_SPACE = 0x00000020u;
// Letters use the lower-case character, 'a' = 0x61, whether or not shift is held; look at mod for
// that. Letters without a constant follow from it: 'c' is 0x61 + 2 = 0x63.
inline constexpr SDL_Keycode SDLK_A = 0x00000061u;
// Delete has a character code, 0x7f, unlike Insert and Home below. A test for "printable" based on
// a missing high bit would therefore wrongly accept it, along with Return, Escape, Backspace and
// Tab.
inline constexpr SDL_Keycode SDLK_DELETE = 0x0000007fu;
// Keys without a character are their scancode with bit 30 set: F1 has scancode 0x3a, giving
// 0x40000000 | 0x3a = 0x4000003a. Such codes must not be converted to a character.
inline constexpr SDL_Keycode SDLK_F1 = 0x4000003au;
inline constexpr SDL_Keycode SDLK_F2 = 0x4000003bu;
inline constexpr SDL_Keycode SDLK_F3 = 0x4000003cu;
inline constexpr SDL_Keycode SDLK_F4 = 0x4000003du;
inline constexpr SDL_Keycode SDLK_INSERT = 0x40000049u;
inline constexpr SDL_Keycode SDLK_HOME = 0x4000004au;
inline constexpr SDL_Keycode SDLK_END = 0x4000004du;
inline constexpr SDL_Keycode SDLK_RIGHT = 0x4000004fu;
inline constexpr SDL_Keycode SDLK_LEFT = 0x40000050u;
inline constexpr SDL_Keycode SDLK_DOWN = 0x40000051u;
inline constexpr SDL_Keycode SDLK_UP = 0x40000052u;
// Keypad keys have codes of their own, so a shortcut on plus, minus or Enter has to test the
// keypad code as well as the main one.
inline constexpr SDL_Keycode SDLK_KP_MINUS = 0x40000056u;
inline constexpr SDL_Keycode SDLK_KP_PLUS = 0x40000057u;
inline constexpr SDL_Keycode SDLK_KP_ENTER = 0x40000058u;
// Keypad digits cannot be computed by adding to this value: in scancode order the keypad has 1 to
// 9 before 0, so KP_0 + 1 is not the key for 1.
inline constexpr SDL_Keycode SDLK_KP_0 = 0x40000062u;
inline constexpr SDL_Keycode SDLK_KP_EQUALS = 0x40000067u;

// Hint names.
inline constexpr const char* SDL_HINT_VIDEO_DRIVER = "SDL_VIDEO_DRIVER";
// SDL otherwise turns SIGINT and SIGTERM into quit events. Set it before SDL_Init, because the
// handlers are installed during initialisation. Hints are looked up by string, so a misspelt name
// compiles and simply has no effect.
inline constexpr const char* SDL_HINT_NO_SIGNAL_HANDLERS = "SDL_NO_SIGNAL_HANDLERS";
inline constexpr const char* SDL_HINT_APP_ID = "SDL_APP_ID";
inline constexpr const char* SDL_HINT_APP_NAME = "SDL_APP_NAME";

// ---- plain records ----
struct SDL_Rect {
  // Position and size, not two corners: the right edge is x + w and lies outside. The units depend
  // on the call, being target pixels for SDL_SetGPUScissor and window units for the safe area and
  // text input area.
  int x, y;
  int w, h;
};

// Channels are floats where 1.0 is full intensity, so 8-bit values need dividing: 128 becomes 128
// / 255, about 0.502.
struct SDL_FColor {
  float r, g, b, a;
};

// ---- events ----
struct SDL_CommonEvent {
  // These first 16 bytes open each event record below, which is why type can be read through any
  // union member before the kind of event is known.
  Uint32 type;
  Uint32 reserved;
  Uint64 timestamp;
};

// The fields end at byte 28, but the 64-bit timestamp forces 8-byte alignment, so the size is
// rounded up to 32.
struct SDL_WindowEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  // The meaning of the pair depends on the type. For RESIZED and PIXEL_SIZE_CHANGED they are width
  // and height; for many other window events they say nothing.
  Sint32 data1;
  Sint32 data2;
};

struct SDL_KeyboardEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  SDL_KeyboardID which;
  // The scancode names a physical key position and key below is the result of the keyboard layout.
  // Use key for shortcuts by letter and scancode for positions that should not move with the
  // layout.
  SDL_Scancode scancode;
  SDL_Keycode key;
  SDL_Keymod mod;
  Uint16 raw;
  bool down;
  // True when holding a key generates further KEY_DOWN events. An action meant to fire once per
  // press has to ignore these.
  bool repeat;
};

struct SDL_TextEditingEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  // The pointer needs 8-byte alignment, so four bytes of padding follow windowID and text lands at
  // 24. The UTF-8 string belongs to SDL and is short-lived; copy it if it must outlast handling of
  // the event.
  const char* text;
  // Can be -1 when no cursor or selection is given, as can length, so check both before using them
  // as an index.
  Sint32 start;
  Sint32 length;
};

struct SDL_TextInputEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  // Owned by SDL on the same terms as the editing text. One event may hold several characters, so
  // treat it as a string rather than a single key.
  const char* text;
};

struct SDL_MouseMotionEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  SDL_MouseID which;
  SDL_MouseButtonFlags state;
  // Mouse positions are fractional and in window units, not pixels. In a window 800 units and 1600
  // pixels wide, x = 100 is pixel 200.
  float x;
  float y;
  float xrel;
  float yrel;
};

struct SDL_MouseButtonEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  SDL_MouseID which;
  // Holds a button number, whereas state in the motion event is a mask; the two cannot be compared
  // directly.
  Uint8 button;
  bool down;
  Uint8 clicks;
  Uint8 padding;
  float x;
  float y;
};

struct SDL_MouseWheelEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  SDL_MouseID which;
  float x;
  float y;
  // Says whether the platform reports scrolling flipped. In that case x and y have the opposite
  // sign, and multiplying them by -1 restores the usual direction.
  SDL_MouseWheelDirection direction;
  float mouse_x;
  float mouse_y;
  // Whole scroll steps, gathered by SDL from the fractional x and y. Use either these or the
  // floats for one purpose, since adding both counts the same movement twice.
  Sint32 integer_x;
  Sint32 integer_y;
};

struct SDL_TouchFingerEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_TouchID touchID;
  SDL_FingerID fingerID;
  // Finger positions are normalised to the window, not given in units: x = 0.5 in a window 800
  // wide is 400. Scale dx and dy the same way.
  float x;
  float y;
  float dx;
  float dy;
  float pressure;
  // Sits last, at offset 52, while many other events keep it at 16. Reading windowID through
  // another union member would return part of touchID.
  SDL_WindowID windowID;
};

struct SDL_PinchFingerEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
  // Takes the place at offset 16 where window events hold their id, which moves windowID to 20.
  // Code that finds an event's window generically needs a case for this record.
  float scale;
  SDL_WindowID windowID;
};

struct SDL_UserEvent {
  Uint32 type;
  Uint32 reserved;
  Uint64 timestamp;
  SDL_WindowID windowID;
  Sint32 code;
  // SDL carries these pointers without owning what they point to. Sender and receiver must agree
  // who frees it, including for events that are never read from the queue.
  void* data1;
  void* data2;
};

struct SDL_QuitEvent {
  SDL_EventType type;
  Uint32 reserved;
  Uint64 timestamp;
};

// Check type first, then read the member that goes with it; the others would reinterpret the same
// bytes.
union SDL_Event {
  Uint32 type;
  SDL_CommonEvent common;
  SDL_WindowEvent window;
  SDL_KeyboardEvent key;
  SDL_TextEditingEvent edit;
  SDL_TextInputEvent text;
  SDL_MouseMotionEvent motion;
  SDL_MouseButtonEvent button;
  SDL_MouseWheelEvent wheel;
  SDL_TouchFingerEvent tfinger;
  SDL_PinchFingerEvent pinch;
  SDL_QuitEvent quit;
  SDL_UserEvent user;
  // Fixes the union at 128 bytes although the largest record here is 56. SDL writes into a
  // caller's event assuming its own size, so shrinking this could let it write past the end of the
  // variable.
  Uint8 padding[128];
};

// ---- GPU records ----
struct SDL_GPUTextureTransferInfo {
  SDL_GPUTransferBuffer* transfer_buffer;
  Uint32 offset;
  // Counted in pixels, not bytes, with 0 meaning rows are packed to the region's width. For a
  // four-byte format, 256 pixels per row makes rows start 1024 bytes apart.
  Uint32 pixels_per_row;
  Uint32 rows_per_layer;
};

struct SDL_GPUTransferBufferLocation {
  SDL_GPUTransferBuffer* transfer_buffer;
  Uint32 offset;
};

struct SDL_GPUTextureRegion {
  SDL_GPUTexture* texture;
  Uint32 mip_level;
  Uint32 layer;
  Uint32 x;
  Uint32 y;
  Uint32 z;
  Uint32 w;
  Uint32 h;
  // Depth counts as an extent like w and h, so a copy to a 2D texture needs d = 1; leaving it at 0
  // describes an empty region.
  Uint32 d;
};

struct SDL_GPUBufferRegion {
  SDL_GPUBuffer* buffer;
  Uint32 offset;
  Uint32 size;
};

struct SDL_GPUSamplerCreateInfo {
  SDL_GPUFilter min_filter;
  SDL_GPUFilter mag_filter;
  SDL_GPUSamplerMipmapMode mipmap_mode;
  SDL_GPUSamplerAddressMode address_mode_u;
  SDL_GPUSamplerAddressMode address_mode_v;
  SDL_GPUSamplerAddressMode address_mode_w;
  float mip_lod_bias;
  float max_anisotropy;
  SDL_GPUCompareOp compare_op;
  float min_lod;
  float max_lod;
  bool enable_anisotropy;
  bool enable_compare;
  // Explicit padding brings the four one-byte fields to a full word, so props falls at 48 and the
  // record ends at 52.
  Uint8 padding1;
  Uint8 padding2;
  SDL_PropertiesID props;
};

struct SDL_GPUVertexBufferDescription {
  Uint32 slot;
  Uint32 pitch;
  SDL_GPUVertexInputRate input_rate;
  Uint32 instance_step_rate;
};

struct SDL_GPUVertexAttribute {
  Uint32 location;
  Uint32 buffer_slot;
  SDL_GPUVertexElementFormat format;
  Uint32 offset;
};

// Each count is followed by four bytes of padding, giving 8 + 4 + 4 + 8 + 4 + 4 = 32. Zero counts
// with null arrays are valid and describe a pipeline whose vertex shader reads storage buffers or
// its vertex index instead.
struct SDL_GPUVertexInputState {
  const SDL_GPUVertexBufferDescription* vertex_buffer_descriptions;
  Uint32 num_vertex_buffers;
  const SDL_GPUVertexAttribute* vertex_attributes;
  Uint32 num_vertex_attributes;
};

struct SDL_GPUStencilOpState {
  SDL_GPUStencilOp fail_op;
  SDL_GPUStencilOp pass_op;
  SDL_GPUStencilOp depth_fail_op;
  SDL_GPUCompareOp compare_op;
};

struct SDL_GPUColorTargetBlendState {
  SDL_GPUBlendFactor src_color_blendfactor;
  SDL_GPUBlendFactor dst_color_blendfactor;
  SDL_GPUBlendOp color_blend_op;
  SDL_GPUBlendFactor src_alpha_blendfactor;
  SDL_GPUBlendFactor dst_alpha_blendfactor;
  SDL_GPUBlendOp alpha_blend_op;
  SDL_GPUColorComponentFlags color_write_mask;
  bool enable_blend;
  // While this is false the mask is ignored and every channel is written. A zero-initialised state
  // thus still draws colour, despite its mask of 0.
  bool enable_color_write_mask;
  Uint8 padding1;
  Uint8 padding2;
};

struct SDL_GPUShaderCreateInfo {
  // Length in bytes, not in 32-bit words, even for SPIR-V. A SPIR-V module of 300 words needs 1200
  // here.
  size_t code_size;
  const Uint8* code;
  const char* entrypoint;
  SDL_GPUShaderFormat format;
  SDL_GPUShaderStage stage;
  // The four counts must match what the shader code declares. SDL lays out bindings from them
  // rather than checking the code, so a wrong count shows up as missing or misplaced resources.
  Uint32 num_samplers;
  Uint32 num_storage_textures;
  Uint32 num_storage_buffers;
  Uint32 num_uniform_buffers;
  SDL_PropertiesID props;
};

struct SDL_GPUTextureCreateInfo {
  SDL_GPUTextureType type;
  SDL_GPUTextureFormat format;
  SDL_GPUTextureUsageFlags usage;
  Uint32 width;
  Uint32 height;
  // Holds layers or depth according to type. Like num_levels it must be at least 1, even for a
  // plain 2D texture, so zero-initialising the record is not enough.
  Uint32 layer_count_or_depth;
  Uint32 num_levels;
  SDL_GPUSampleCount sample_count;
  SDL_PropertiesID props;
};

struct SDL_GPUBufferCreateInfo {
  SDL_GPUBufferUsageFlags usage;
  Uint32 size;
  SDL_PropertiesID props;
};

// Has the same layout as the buffer record above, but its usage is an enum instead of a bit mask.
// Both are aliases of Uint32, so the compiler will not notice constants of one kind used for the
// other.
struct SDL_GPUTransferBufferCreateInfo {
  SDL_GPUTransferBufferUsage usage;
  Uint32 size;
  SDL_PropertiesID props;
};

struct SDL_GPURasterizerState {
  SDL_GPUFillMode fill_mode;
  SDL_GPUCullMode cull_mode;
  SDL_GPUFrontFace front_face;
  float depth_bias_constant_factor;
  float depth_bias_clamp;
  float depth_bias_slope_factor;
  bool enable_depth_bias;
  bool enable_depth_clip;
  Uint8 padding1;
  Uint8 padding2;
};

struct SDL_GPUMultisampleState {
  SDL_GPUSampleCount sample_count;
  Uint32 sample_mask;
  bool enable_mask;
  bool enable_alpha_to_coverage;
  Uint8 padding2;
  Uint8 padding3;
};

// Both stencil records are embedded by value: 4 + 16 + 16 is 36, and eight one-byte fields make
// 44. Zero-filled, it turns the depth and stencil tests off.
struct SDL_GPUDepthStencilState {
  SDL_GPUCompareOp compare_op;
  SDL_GPUStencilOpState back_stencil_state;
  SDL_GPUStencilOpState front_stencil_state;
  Uint8 compare_mask;
  Uint8 write_mask;
  bool enable_depth_test;
  bool enable_depth_write;
  bool enable_stencil_test;
  Uint8 padding1;
  Uint8 padding2;
  Uint8 padding3;
};

struct SDL_GPUColorTargetDescription {
  SDL_GPUTextureFormat format;
  SDL_GPUColorTargetBlendState blend_state;
};

struct SDL_GPUGraphicsPipelineTargetInfo {
  const SDL_GPUColorTargetDescription* color_target_descriptions;
  Uint32 num_color_targets;
  SDL_GPUTextureFormat depth_stencil_format;
  // Decides whether depth_stencil_format counts. When false the format is ignored, so a
  // zero-filled record describes a pipeline without a depth target.
  bool has_depth_stencil_target;
  Uint8 padding1;
  Uint8 padding2;
  Uint8 padding3;
};

// Nested states are stored by value, so changing one moves those after it: 16 + 32 = 48 for
// primitive_type, then 52, 80, 92 and 136, with props at 160. The colour format in target_info
// must equal that of the texture drawn to, so a change of swapchain format calls for a new
// pipeline.
struct SDL_GPUGraphicsPipelineCreateInfo {
  SDL_GPUShader* vertex_shader;
  SDL_GPUShader* fragment_shader;
  SDL_GPUVertexInputState vertex_input_state;
  SDL_GPUPrimitiveType primitive_type;
  SDL_GPURasterizerState rasterizer_state;
  SDL_GPUMultisampleState multisample_state;
  SDL_GPUDepthStencilState depth_stencil_state;
  SDL_GPUGraphicsPipelineTargetInfo target_info;
  SDL_PropertiesID props;
};

struct SDL_GPUColorTargetInfo {
  SDL_GPUTexture* texture;
  Uint32 mip_level;
  Uint32 layer_or_depth_plane;
  SDL_FColor clear_color;
  SDL_GPULoadOp load_op;
  SDL_GPUStoreOp store_op;
  SDL_GPUTexture* resolve_texture;
  Uint32 resolve_mip_level;
  Uint32 resolve_layer;
  // Lets SDL switch to fresh storage when earlier commands still use the texture, avoiding a
  // stall. The old contents are lost, so it does not go together with a LOAD operation.
  bool cycle;
  bool cycle_resolve_texture;
  Uint8 padding1;
  Uint8 padding2;
};

// Declared only; the program passes null for it.
struct SDL_GPUDepthStencilTargetInfo;

struct SDL_GPUBlitRegion {
  SDL_GPUTexture* texture;
  Uint32 mip_level;
  Uint32 layer_or_depth_plane;
  Uint32 x;
  Uint32 y;
  Uint32 w;
  Uint32 h;
};

struct SDL_GPUBlitInfo {
  // Source comes first and both regions have the same type, so swapping them compiles and copies
  // the wrong way. Their sizes may differ, in which case filter decides how the image is scaled.
  SDL_GPUBlitRegion source;
  SDL_GPUBlitRegion destination;
  SDL_GPULoadOp load_op;
  SDL_FColor clear_color;
  SDL_FlipMode flip_mode;
  SDL_GPUFilter filter;
  bool cycle;
  Uint8 padding1;
  Uint8 padding2;
  Uint8 padding3;
};

struct SDL_GPUTextureSamplerBinding {
  SDL_GPUTexture* texture;
  SDL_GPUSampler* sampler;
};

// ---- functions ----
// The program binds these at run time; nothing links against them except the
// stand-in library, which defines them.
extern "C" {
// Hot set: called many times per frame.
SDL_GPUCommandBuffer* SDL_AcquireGPUCommandBuffer(SDL_GPUDevice* device);
// Success does not guarantee a texture: the call can return true and store null, for example for a
// minimised window. Check both, and skip drawing to the window when it is null. The command buffer
// still has to be submitted.
bool SDL_WaitAndAcquireGPUSwapchainTexture(SDL_GPUCommandBuffer* command_buffer, SDL_Window* window,
                                           SDL_GPUTexture** swapchain_texture,
                                           Uint32* swapchain_texture_width,
                                           Uint32* swapchain_texture_height);
// Hands the command buffer back to SDL even when its result is false, so the pointer must not be
// used again. Passes have to be ended first.
bool SDL_SubmitGPUCommandBuffer(SDL_GPUCommandBuffer* command_buffer);
// One pass can be open on a command buffer at a time. End it before starting a copy pass, a blit
// or another render pass.
SDL_GPURenderPass* SDL_BeginGPURenderPass(SDL_GPUCommandBuffer* command_buffer,
                                          const SDL_GPUColorTargetInfo* color_target_infos,
                                          Uint32 num_color_targets,
                                          const SDL_GPUDepthStencilTargetInfo* depth_stencil_target_info);
void SDL_EndGPURenderPass(SDL_GPURenderPass* render_pass);
// Comes before the draws in each pass, since a new render pass starts with no pipeline bound.
void SDL_BindGPUGraphicsPipeline(SDL_GPURenderPass* render_pass, SDL_GPUGraphicsPipeline* graphics_pipeline);
void SDL_BindGPUVertexStorageBuffers(SDL_GPURenderPass* render_pass, Uint32 first_slot,
                                     SDL_GPUBuffer* const* storage_buffers, Uint32 num_bindings);
void SDL_BindGPUFragmentSamplers(SDL_GPURenderPass* render_pass, Uint32 first_slot,
                                 const SDL_GPUTextureSamplerBinding* texture_sampler_bindings,
                                 Uint32 num_bindings);
// Takes the command buffer rather than the pass. The bytes are copied during the call and stay in
// effect for later draws until the same slot is pushed again, so data may be a local variable.
void SDL_PushGPUVertexUniformData(SDL_GPUCommandBuffer* command_buffer, Uint32 slot_index, const void* data,
                                  Uint32 length);
void SDL_PushGPUFragmentUniformData(SDL_GPUCommandBuffer* command_buffer, Uint32 slot_index, const void* data,
                                    Uint32 length);
void SDL_DrawGPUPrimitives(SDL_GPURenderPass* render_pass, Uint32 num_vertices, Uint32 num_instances,
                           Uint32 first_vertex, Uint32 first_instance);
// Clips later draws in the pass until set again; a new pass starts with the full target. Nested
// clip areas must be intersected by the caller.
void SDL_SetGPUScissor(SDL_GPURenderPass* render_pass, const SDL_Rect* scissor);
// Must be called outside any pass, because SDL runs passes of its own to do it.
void SDL_BlitGPUTexture(SDL_GPUCommandBuffer* command_buffer, const SDL_GPUBlitInfo* info);
SDL_GPUCopyPass* SDL_BeginGPUCopyPass(SDL_GPUCommandBuffer* command_buffer);
void SDL_EndGPUCopyPass(SDL_GPUCopyPass* copy_pass);
// Records a copy that the GPU carries out after submission. cycle on the destination replaces its
// whole storage, so it suits full rewrites; a partial update with it would lose the rest of the
// buffer.
void SDL_UploadToGPUBuffer(SDL_GPUCopyPass* copy_pass, const SDL_GPUTransferBufferLocation* source,
                           const SDL_GPUBufferRegion* destination, bool cycle);
void SDL_UploadToGPUTexture(SDL_GPUCopyPass* copy_pass, const SDL_GPUTextureTransferInfo* source,
                            const SDL_GPUTextureRegion* destination, bool cycle);
// Returns null on failure. With cycle true, memory still being read by earlier uploads is swapped
// for fresh memory, whose old contents must not be relied on; with false, writing can corrupt an
// upload in flight.
void* SDL_MapGPUTransferBuffer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* transfer_buffer, bool cycle);
// Call before the upload commands that read this buffer are submitted. The mapped pointer is
// invalid afterwards.
void SDL_UnmapGPUTransferBuffer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* transfer_buffer);
// Returns 0.0 on failure, which must be caught before it is used as a divisor or a font size.
float SDL_GetWindowDisplayScale(SDL_Window* window);
bool SDL_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h);
bool SDL_GetWindowSize(SDL_Window* window, int* w, int* h);
// Returns false when the queue is empty and leaves nothing to handle, so a loop that drains it
// ends there.
bool SDL_PollEvent(SDL_Event* event);
// A timeout of -1 waits without limit and 0 does not wait. False normally means the time ran out,
// not that something failed.
bool SDL_WaitEventTimeout(SDL_Event* event, Sint32 timeoutMS);
// Returns the calling thread's last message and does not clear it on success. Ask for it right
// after a failed call; on its own it is no sign of failure.
const char* SDL_GetError(void);

// General set: creation, release, text input, clipboard, hints.
bool SDL_SetHint(const char* name, const char* value);
const char* SDL_GetHint(const char* name);  // not loaded by the program; tests read it
bool SDL_Init(SDL_InitFlags flags);
void SDL_QuitSubSystem(SDL_InitFlags flags);
SDL_Window* SDL_CreateWindow(const char* title, int w, int h, SDL_WindowFlags flags);
SDL_WindowID SDL_GetWindowID(SDL_Window* window);
void SDL_DestroyWindow(SDL_Window* window);
const char* SDL_GetCurrentVideoDriver(void);
bool SDL_GetWindowSafeArea(SDL_Window* window, SDL_Rect* rect);
// TEXT_INPUT events arrive only while this is active for the window; key events come regardless.
// On touch devices it may also raise the on-screen keyboard.
bool SDL_StartTextInput(SDL_Window* window);
bool SDL_StopTextInput(SDL_Window* window);
// The cursor argument is an offset from rect->x, not a window position. It guides where an input
// method places its candidate list.
bool SDL_SetTextInputArea(SDL_Window* window, const SDL_Rect* rect, int cursor);
// The caller owns the returned string and must release it with SDL_free, not free or delete, since
// SDL may use a different allocator. On failure it is an empty string, which still has to be
// released.
char* SDL_GetClipboardText(void);
void SDL_free(void* mem);
bool SDL_PushEvent(SDL_Event* event);
void SDL_PumpEvents(void);
// Either pointer may be null if that coordinate is not needed. The result is the state as of the
// last event processing, so it does not move on unless events are pumped.
SDL_MouseButtonFlags SDL_GetMouseState(float* x, float* y);
// format_flags lists the shader formats the program can supply, and SDL looks for a backend that
// accepts one. A null name leaves the choice of backend to SDL, and a null result means none
// fitted.
SDL_GPUDevice* SDL_CreateGPUDevice(SDL_GPUShaderFormat format_flags, bool debug_mode, const char* name);
// Needed before the swapchain calls below, including the format query that pipelines depend on.
// Release the window from the device before destroying either.
bool SDL_ClaimWindowForGPUDevice(SDL_GPUDevice* device, SDL_Window* window);
void SDL_ReleaseWindowFromGPUDevice(SDL_GPUDevice* device, SDL_Window* window);
// Call SDL_WindowSupportsGPUPresentMode first; an unsupported mode makes this fail.
bool SDL_SetGPUSwapchainParameters(SDL_GPUDevice* device, SDL_Window* window,
                                   SDL_GPUSwapchainComposition swapchain_composition,
                                   SDL_GPUPresentMode present_mode);
bool SDL_WindowSupportsGPUPresentMode(SDL_GPUDevice* device, SDL_Window* window, SDL_GPUPresentMode present_mode);
SDL_GPUTextureFormat SDL_GetGPUSwapchainTextureFormat(SDL_GPUDevice* device, SDL_Window* window);
// Blocks until submitted work has finished, so it belongs in shutdown or rare rebuilds and not in
// each frame.
bool SDL_WaitForGPUIdle(SDL_GPUDevice* device);
void SDL_DestroyGPUDevice(SDL_GPUDevice* device);
SDL_Keymod SDL_GetModState(void);
SDL_GPUShaderFormat SDL_GetGPUShaderFormats(SDL_GPUDevice* device);
SDL_GPUShader* SDL_CreateGPUShader(SDL_GPUDevice* device, const SDL_GPUShaderCreateInfo* createinfo);
// A shader may be released once the pipelines built from it exist; they do not need it any more.
void SDL_ReleaseGPUShader(SDL_GPUDevice* device, SDL_GPUShader* shader);
SDL_GPUGraphicsPipeline* SDL_CreateGPUGraphicsPipeline(SDL_GPUDevice* device,
                                                       const SDL_GPUGraphicsPipelineCreateInfo* createinfo);
void SDL_ReleaseGPUGraphicsPipeline(SDL_GPUDevice* device, SDL_GPUGraphicsPipeline* graphics_pipeline);
SDL_GPUSampler* SDL_CreateGPUSampler(SDL_GPUDevice* device, const SDL_GPUSamplerCreateInfo* createinfo);
void SDL_ReleaseGPUSampler(SDL_GPUDevice* device, SDL_GPUSampler* sampler);
SDL_GPUBuffer* SDL_CreateGPUBuffer(SDL_GPUDevice* device, const SDL_GPUBufferCreateInfo* createinfo);
void SDL_ReleaseGPUBuffer(SDL_GPUDevice* device, SDL_GPUBuffer* buffer);
SDL_GPUTransferBuffer* SDL_CreateGPUTransferBuffer(SDL_GPUDevice* device,
                                                   const SDL_GPUTransferBufferCreateInfo* createinfo);
void SDL_ReleaseGPUTransferBuffer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* transfer_buffer);
SDL_GPUTexture* SDL_CreateGPUTexture(SDL_GPUDevice* device, const SDL_GPUTextureCreateInfo* createinfo);
// Released objects may still be used by commands already submitted, as SDL defers the real
// destruction. The caller must not record new uses of the pointer.
void SDL_ReleaseGPUTexture(SDL_GPUDevice* device, SDL_GPUTexture* texture);
}  // extern "C"

// The 25 hot functions, in the order of the hot table: X(field, SDL name).
#define VANTREL_SDL3_HOT(X)                                          \
  X(acquireCommandBuffer, SDL_AcquireGPUCommandBuffer)               \
  X(waitAndAcquireSwapchain, SDL_WaitAndAcquireGPUSwapchainTexture)  \
  X(submit, SDL_SubmitGPUCommandBuffer)                              \
  X(beginRenderPass, SDL_BeginGPURenderPass)                         \
  X(endRenderPass, SDL_EndGPURenderPass)                             \
  X(bindPipeline, SDL_BindGPUGraphicsPipeline)                       \
  X(bindVertexStorage, SDL_BindGPUVertexStorageBuffers)              \
  X(bindSamplers, SDL_BindGPUFragmentSamplers)                       \
  X(pushVertexUniform, SDL_PushGPUVertexUniformData)                 \
  X(pushFragmentUniform, SDL_PushGPUFragmentUniformData)             \
  X(drawPrimitives, SDL_DrawGPUPrimitives)                           \
  X(beginCopyPass, SDL_BeginGPUCopyPass)                             \
  X(endCopyPass, SDL_EndGPUCopyPass)                                 \
  X(uploadToBuffer, SDL_UploadToGPUBuffer)                           \
  X(uploadToTexture, SDL_UploadToGPUTexture)                         \
  X(mapXfer, SDL_MapGPUTransferBuffer)                               \
  X(unmapXfer, SDL_UnmapGPUTransferBuffer)                           \
  X(displayScale, SDL_GetWindowDisplayScale)                         \
  X(sizeInPixels, SDL_GetWindowSizeInPixels)                         \
  X(windowSize, SDL_GetWindowSize)                                   \
  X(pollEvent, SDL_PollEvent)                                        \
  X(waitEventTimeout, SDL_WaitEventTimeout)                          \
  X(getError, SDL_GetError)                                          \
  X(setScissor, SDL_SetGPUScissor)                                   \
  X(blit, SDL_BlitGPUTexture)

// The general set, bound once per process: X(SDL name). It holds the hot
// functions too (the hot table binds them a second time).
#define VANTREL_SDL3_GENERAL(X)                                            \
  X(SDL_SetHint) X(SDL_Init) X(SDL_QuitSubSystem) X(SDL_CreateWindow)      \
  X(SDL_GetWindowID) X(SDL_DestroyWindow) X(SDL_GetCurrentVideoDriver)     \
  X(SDL_GetWindowSafeArea) X(SDL_StartTextInput) X(SDL_StopTextInput)      \
  X(SDL_SetTextInputArea) X(SDL_GetClipboardText) X(SDL_free)              \
  X(SDL_PushEvent) X(SDL_PumpEvents) X(SDL_GetMouseState)                  \
  X(SDL_CreateGPUDevice) X(SDL_ClaimWindowForGPUDevice)                    \
  X(SDL_ReleaseWindowFromGPUDevice) X(SDL_SetGPUSwapchainParameters)       \
  X(SDL_WindowSupportsGPUPresentMode) X(SDL_GetGPUSwapchainTextureFormat)  \
  X(SDL_WaitForGPUIdle) X(SDL_DestroyGPUDevice) X(SDL_GetModState)         \
  X(SDL_GetGPUShaderFormats) X(SDL_CreateGPUShader) X(SDL_ReleaseGPUShader) \
  X(SDL_CreateGPUGraphicsPipeline) X(SDL_ReleaseGPUGraphicsPipeline)       \
  X(SDL_CreateGPUSampler) X(SDL_ReleaseGPUSampler) X(SDL_CreateGPUBuffer)  \
  X(SDL_ReleaseGPUBuffer) X(SDL_CreateGPUTransferBuffer)                   \
  X(SDL_ReleaseGPUTransferBuffer) X(SDL_CreateGPUTexture)                  \
  X(SDL_ReleaseGPUTexture) X(SDL_AcquireGPUCommandBuffer)                  \
  X(SDL_WaitAndAcquireGPUSwapchainTexture) X(SDL_SubmitGPUCommandBuffer)   \
  X(SDL_BeginGPURenderPass) X(SDL_EndGPURenderPass)                        \
  X(SDL_BindGPUGraphicsPipeline) X(SDL_BindGPUVertexStorageBuffers)        \
  X(SDL_BindGPUFragmentSamplers) X(SDL_PushGPUVertexUniformData)           \
  X(SDL_PushGPUFragmentUniformData) X(SDL_DrawGPUPrimitives)               \
  X(SDL_BeginGPUCopyPass) X(SDL_EndGPUCopyPass) X(SDL_UploadToGPUBuffer)   \
  X(SDL_UploadToGPUTexture) X(SDL_MapGPUTransferBuffer)                    \
  X(SDL_UnmapGPUTransferBuffer) X(SDL_GetWindowDisplayScale)               \
  X(SDL_GetWindowSizeInPixels) X(SDL_GetWindowSize) X(SDL_PollEvent)       \
  X(SDL_WaitEventTimeout) X(SDL_GetError) X(SDL_SetGPUScissor)       \
  X(SDL_BlitGPUTexture)

// ---- layout checks (SDL 3.4, LP64) ----
#define VANTREL_SDL3_AT(T, f, o) static_assert(offsetof(T, f) == (o), #T "." #f)
// Stops a 32-bit or otherwise different pointer size first, with a readable message, instead of
// leaving a string of failed offset checks.
static_assert(sizeof(void*) == 8, "the declarations are written for LP64");
// The records use bool for one-byte C fields; a wider bool would shift whatever follows, such as
// repeat at 37 in the keyboard event.
static_assert(sizeof(bool) == 1);
static_assert(sizeof(SDL_Rect) == 16);
static_assert(sizeof(SDL_FColor) == 16);

static_assert(sizeof(SDL_Event) == 128);
static_assert(sizeof(SDL_CommonEvent) == 16);
static_assert(sizeof(SDL_WindowEvent) == 32);
VANTREL_SDL3_AT(SDL_WindowEvent, windowID, 16);
// Size alone would miss two equal-sized fields being swapped, or a change hidden in tail padding.
// The offset checks pin chosen fields near such places.
VANTREL_SDL3_AT(SDL_WindowEvent, data2, 24);
static_assert(sizeof(SDL_KeyboardEvent) == 40);
VANTREL_SDL3_AT(SDL_KeyboardEvent, key, 28);
VANTREL_SDL3_AT(SDL_KeyboardEvent, mod, 32);
VANTREL_SDL3_AT(SDL_KeyboardEvent, down, 36);
VANTREL_SDL3_AT(SDL_KeyboardEvent, repeat, 37);
static_assert(sizeof(SDL_TextEditingEvent) == 40);
VANTREL_SDL3_AT(SDL_TextEditingEvent, text, 24);
VANTREL_SDL3_AT(SDL_TextEditingEvent, start, 32);
VANTREL_SDL3_AT(SDL_TextEditingEvent, length, 36);
static_assert(sizeof(SDL_TextInputEvent) == 32);
VANTREL_SDL3_AT(SDL_TextInputEvent, text, 24);
static_assert(sizeof(SDL_MouseMotionEvent) == 48);
VANTREL_SDL3_AT(SDL_MouseMotionEvent, x, 28);
VANTREL_SDL3_AT(SDL_MouseMotionEvent, yrel, 40);
static_assert(sizeof(SDL_MouseButtonEvent) == 40);
VANTREL_SDL3_AT(SDL_MouseButtonEvent, button, 24);
VANTREL_SDL3_AT(SDL_MouseButtonEvent, x, 28);
static_assert(sizeof(SDL_MouseWheelEvent) == 56);
VANTREL_SDL3_AT(SDL_MouseWheelEvent, x, 24);
VANTREL_SDL3_AT(SDL_MouseWheelEvent, mouse_x, 36);
VANTREL_SDL3_AT(SDL_MouseWheelEvent, integer_y, 48);
static_assert(sizeof(SDL_TouchFingerEvent) == 56);
VANTREL_SDL3_AT(SDL_TouchFingerEvent, fingerID, 24);
VANTREL_SDL3_AT(SDL_TouchFingerEvent, x, 32);
// Guards the unusual position of this id: 32 plus five floats of four bytes is 52.
VANTREL_SDL3_AT(SDL_TouchFingerEvent, windowID, 52);
static_assert(sizeof(SDL_PinchFingerEvent) == 24);
VANTREL_SDL3_AT(SDL_PinchFingerEvent, scale, 16);
VANTREL_SDL3_AT(SDL_PinchFingerEvent, windowID, 20);
static_assert(sizeof(SDL_UserEvent) == 40);
VANTREL_SDL3_AT(SDL_UserEvent, data1, 24);

static_assert(sizeof(SDL_GPUTextureTransferInfo) == 24);
static_assert(sizeof(SDL_GPUTransferBufferLocation) == 16);
static_assert(sizeof(SDL_GPUTextureRegion) == 40);
VANTREL_SDL3_AT(SDL_GPUTextureRegion, w, 28);
static_assert(sizeof(SDL_GPUBufferRegion) == 16);
VANTREL_SDL3_AT(SDL_GPUBufferRegion, size, 12);
// There is no pointer or 64-bit field in this record, so alignment is 4 and the size stays 52
// rather than rounding up to 56.
static_assert(sizeof(SDL_GPUSamplerCreateInfo) == 52);
VANTREL_SDL3_AT(SDL_GPUSamplerCreateInfo, enable_anisotropy, 44);
VANTREL_SDL3_AT(SDL_GPUSamplerCreateInfo, props, 48);
static_assert(sizeof(SDL_GPUVertexInputState) == 32);
// The last one-byte field ends at 29, and 4-byte alignment rounds the size to 32. The colour
// target description relies on it: 4 + 32 = 36.
static_assert(sizeof(SDL_GPUColorTargetBlendState) == 32);
VANTREL_SDL3_AT(SDL_GPUColorTargetBlendState, color_write_mask, 24);
VANTREL_SDL3_AT(SDL_GPUColorTargetBlendState, enable_blend, 25);
static_assert(sizeof(SDL_GPUShaderCreateInfo) == 56);
VANTREL_SDL3_AT(SDL_GPUShaderCreateInfo, format, 24);
VANTREL_SDL3_AT(SDL_GPUShaderCreateInfo, num_samplers, 32);
VANTREL_SDL3_AT(SDL_GPUShaderCreateInfo, num_storage_buffers, 40);
VANTREL_SDL3_AT(SDL_GPUShaderCreateInfo, num_uniform_buffers, 44);
static_assert(sizeof(SDL_GPUTextureCreateInfo) == 36);
static_assert(sizeof(SDL_GPUBufferCreateInfo) == 12);
static_assert(sizeof(SDL_GPUTransferBufferCreateInfo) == 12);
static_assert(sizeof(SDL_GPURasterizerState) == 28);
static_assert(sizeof(SDL_GPUMultisampleState) == 12);
static_assert(sizeof(SDL_GPUDepthStencilState) == 44);
static_assert(sizeof(SDL_GPUColorTargetDescription) == 36);
static_assert(sizeof(SDL_GPUGraphicsPipelineTargetInfo) == 24);
// props ends at 164, and the pointers inside require a multiple of 8, hence 168.
static_assert(sizeof(SDL_GPUGraphicsPipelineCreateInfo) == 168);
VANTREL_SDL3_AT(SDL_GPUGraphicsPipelineCreateInfo, vertex_input_state, 16);
VANTREL_SDL3_AT(SDL_GPUGraphicsPipelineCreateInfo, primitive_type, 48);
VANTREL_SDL3_AT(SDL_GPUGraphicsPipelineCreateInfo, rasterizer_state, 52);
VANTREL_SDL3_AT(SDL_GPUGraphicsPipelineCreateInfo, multisample_state, 80);
VANTREL_SDL3_AT(SDL_GPUGraphicsPipelineCreateInfo, depth_stencil_state, 92);
VANTREL_SDL3_AT(SDL_GPUGraphicsPipelineCreateInfo, target_info, 136);
VANTREL_SDL3_AT(SDL_GPUGraphicsPipelineCreateInfo, props, 160);
static_assert(sizeof(SDL_GPUColorTargetInfo) == 64);
VANTREL_SDL3_AT(SDL_GPUColorTargetInfo, clear_color, 16);
VANTREL_SDL3_AT(SDL_GPUColorTargetInfo, load_op, 32);
// Two 32-bit operations at 32 and 36 bring the pointer to 40 without padding.
VANTREL_SDL3_AT(SDL_GPUColorTargetInfo, resolve_texture, 40);
VANTREL_SDL3_AT(SDL_GPUColorTargetInfo, cycle, 56);
static_assert(sizeof(SDL_GPUTextureSamplerBinding) == 16);
static_assert(sizeof(SDL_GPUBlitRegion) == 32);
static_assert(sizeof(SDL_GPUBlitInfo) == 96);
VANTREL_SDL3_AT(SDL_GPUBlitInfo, destination, 32);
VANTREL_SDL3_AT(SDL_GPUBlitInfo, load_op, 64);
// Follows load_op directly at 68, since four floats need just 4-byte alignment; 68 + 16 then
// places flip_mode at 84.
VANTREL_SDL3_AT(SDL_GPUBlitInfo, clear_color, 68);
VANTREL_SDL3_AT(SDL_GPUBlitInfo, flip_mode, 84);
VANTREL_SDL3_AT(SDL_GPUBlitInfo, filter, 88);
VANTREL_SDL3_AT(SDL_GPUBlitInfo, cycle, 92);
#undef VANTREL_SDL3_AT

}  // namespace vantrel::sdl3
