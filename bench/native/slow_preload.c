/* A deliberately slower (or larger) build of any program, for checking that
 * the native benchmarks see what they claim to measure. Preloaded with
 * LD_PRELOAD into the processes a benchmark chooses:
 *   OW_SLOW_SYNC_MS=N   every fsync and fdatasync waits N ms first (the
 *                       durable commits of SQLite and of atomic file writes);
 *   OW_BALLAST_MB=N     the process holds N MiB more, allocated and touched
 *                       at start.
 * Without either variable the library changes nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long slow_ms = -1;

static void Wait(void) {
  if (slow_ms < 0) {
    const char* v = getenv("OW_SLOW_SYNC_MS");
    slow_ms = v ? atol(v) : 0;
  }
  if (slow_ms <= 0) return;
  struct timespec t = {slow_ms / 1000, (slow_ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  Wait();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  Wait();
  return real(fd);
}

/* Exported and volatile, so that the compiler keeps the allocation and the
 * writes that nothing here reads back. */
char* volatile ow_bench_ballast;

__attribute__((constructor)) static void Ballast(void) {
  const char* v = getenv("OW_BALLAST_MB");
  long mb = v ? atol(v) : 0;
  if (mb <= 0) return;
  char* p = malloc((size_t)mb << 20);
  if (!p) return;
  for (size_t i = 0; i < ((size_t)mb << 20); i += 4096) p[i] = 1;
  ow_bench_ballast = p;
}
