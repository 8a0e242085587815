#include <cstdio>

#include "build_info.hpp"

int main() {
  std::printf("kestrune %s\n", kestrune::build_info::full_version);
  return 0;
}
