// Test target: prints its argument vector, one per line, and a few variables.
#include <cstdio>
#include <cstdlib>

#ifdef WITH_MARK
const char* launchMarkFrom();
#endif

int main(int argc, char** argv) {
  for (int i = 0; i < argc; i++) std::printf("arg %s\n", argv[i]);
  const char* v = std::getenv("VT_LAUNCH_ECHO");
  std::printf("env %s\n", v ? v : "(unset)");
#ifdef WITH_MARK
  std::printf("mark %s\n", launchMarkFrom());
#endif
  return 0;
}
