// The darezazivuv program. Start-up is not assembled yet: for now the program
// only tells its name and version.
#include <cstdio>

int main() {
  std::printf("darezazivuv %s\n", DZ_VERSION);
  return 0;
}
