#include <cstdio>

// The desktop program grows around this entry point as its subsystems land.
int main() {
  std::puts("kovalin: エンジンのみ構築済みです（サーバーは未実装）");
  return 0;
}
