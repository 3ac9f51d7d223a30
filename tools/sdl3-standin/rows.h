#pragma once
// Row-parallel work on the stand-in's draw workers, for code that must not
// see the SDL3 declarations (the SDL2 side). The caller's thread only.
namespace vantrel::standin {

// Runs fn over rows [0, h) in bands of rows rows, the caller's thread
// included, and returns when all are done.
void forRows(void (*fn)(const void* ctx, int y0, int y1), const void* ctx, int h, int rows);

}  // namespace vantrel::standin
