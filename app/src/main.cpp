#include "startup.hpp"

int main() {
  return kovalin::main();
}
