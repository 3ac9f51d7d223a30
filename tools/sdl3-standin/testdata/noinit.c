/* A library with SDL3's first general function but not SDL_Init. */
#include <stdbool.h>
bool SDL_SetHint(const char* name, const char* value) {
  (void)name;
  (void)value;
  return true;
}
