#include <malloc.h>

#include "service/iot.h"

int main(int argc, char** argv) {
  // The threads' heaps grow and shrink by a few pages with every burst of callbacks, each time a
  // system call; memory up to this much left free at a heap's top stays for the next burst.
  (void)::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  return orvo::runService(argc, argv);
}
