// Queues one message in a perch's spool of the data home and exits: the
// per-process cost that every producer pays. Usage: bench_spool_once PERCH FROM BODY
#include <cstdio>

#include "common/spool.hpp"
#include "common/vellery.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_spool_once PERCH FROM BODY\n", stderr);
    return 64;
  }
  auto r = common::spool::spool_message(argv[1], argv[2], argv[3], common::vellery::vellery_dir());
  if (!r) {
    std::fprintf(stderr, "bench_spool_once: %s\n", r.error().c_str());
    return 69;
  }
  return 0;
}
