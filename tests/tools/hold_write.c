// hold_write.so, preloaded into Wine (LD_PRELOAD) by the launcher's tests: holds a program at a chosen write
// so that a signal or a server's end reaches it at a known point of its work, however fast or loaded the
// machine is. Wine's file writes end in the C library's write and pwrite, which this library wraps.
//
//   HOLD_DIR     where the markers go; nothing is held without it
//   HOLD_NAME    a pattern (fnmatch) for the base name of the file written to
//   HOLD_OFFSET  hold only a write that starts at this offset or later (default 0)
//   HOLD_TEXT    hold only a write whose data begins with this text
//
// The first write that matches is made, and then held: HOLD_DIR/held appears (with the process id), and the
// write returns once HOLD_DIR/release appears, or once a thread that the process started during the hold
// has ended. Wine runs a console control handler (Ctrl-C) on a thread of its own, started from its signal
// handler, so that a held program lets go only after its handler ran. Only one write per process is held.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_int holding;
static atomic_int heldOnce;
static atomic_int startedDuringHold;
static atomic_int endedDuringHold;
static pthread_key_t endKey;
static pthread_once_t endKeyOnce = PTHREAD_ONCE_INIT;

static void NoteThreadEnd(void* value) {
  (void)value;
  atomic_fetch_add(&endedDuringHold, 1);
}

static void MakeEndKey(void) { pthread_key_create(&endKey, NoteThreadEnd); }

struct Start {
  void* (*routine)(void*);
  void* argument;
};

// Wine ends its threads with pthread_exit, which runs the key's destructor; a plain return does too.
static void* MarkedStart(void* raw) {
  struct Start start = *(struct Start*)raw;
  free(raw);
  pthread_setspecific(endKey, (void*)1);
  return start.routine(start.argument);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
  if (!atomic_load(&holding)) return real(thread, attributes, routine, argument);
  pthread_once(&endKeyOnce, MakeEndKey);
  struct Start* start = malloc(sizeof *start);
  if (!start) return real(thread, attributes, routine, argument);
  start->routine = routine;
  start->argument = argument;
  atomic_fetch_add(&startedDuringHold, 1);
  const int result = real(thread, attributes, MarkedStart, start);
  if (result != 0) {
    atomic_fetch_sub(&startedDuringHold, 1);
    free(start);
  }
  return result;
}

// offset -1: the file's own position, looked up only when it matters.
static int Matches(int fd, const void* data, size_t size, off_t offset) {
  const char* directory = getenv("HOLD_DIR");
  const char* pattern = getenv("HOLD_NAME");
  if (!directory || !pattern || atomic_load(&heldOnce)) return 0;
  const char* least = getenv("HOLD_OFFSET");
  if (least && offset < 0) offset = lseek(fd, 0, SEEK_CUR);
  if (least && offset < strtoll(least, NULL, 10)) return 0;
  const char* text = getenv("HOLD_TEXT");
  if (text && (size < strlen(text) || memcmp(data, text, strlen(text)) != 0)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = 0;
  const char* name = strrchr(path, '/');
  return fnmatch(pattern, name ? name + 1 : path, 0) == 0;
}

static void Hold(void) {
  if (atomic_exchange(&heldOnce, 1)) return;
  const char* directory = getenv("HOLD_DIR");
  char held[4096], release[4096];
  snprintf(held, sizeof held, "%s/held", directory);
  snprintf(release, sizeof release, "%s/release", directory);
  atomic_store(&holding, 1);
  const int marker = open(held, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (marker >= 0) {
    dprintf(marker, "%d\n", (int)getpid());
    close(marker);
  }
  const struct timespec pause = {0, 5 * 1000 * 1000};
  while (access(release, F_OK) != 0) {
    const int started = atomic_load(&startedDuringHold);
    if (started > 0 && atomic_load(&endedDuringHold) >= started) break;
    nanosleep(&pause, NULL);
  }
  atomic_store(&holding, 0);
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "write");
  const int hold = Matches(fd, data, size, -1);
  const ssize_t result = real(fd, data, size);
  if (hold) Hold();
  return result;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = dlsym(RTLD_NEXT, "pwrite");
  const int hold = Matches(fd, data, size, offset);
  const ssize_t result = real(fd, data, size, offset);
  if (hold) Hold();
  return result;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) { return pwrite(fd, data, size, offset); }
