#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

int main(int argc, char** argv) {
  const int status = app::AppMain(argc, argv);
  // The workers and the link threads run for the life of the process: end it
  // with them, as returning from a program with running threads should,
  // without running static destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
