// What a user might plant in a program of theirs (by LD_PRELOAD, as a toolkit module): loaded, it
// writes down the rights of the process that loaded it and whether that process could read a file
// of root's (PELNIRA_PLANT_SECRET), one line per load, to the file PELNIRA_PLANT_REPORT names:
// "pid=N comm=NAME CapInh=… CapPrm=… CapEff=… CapBnd=… CapAmb=… secret=read|denied".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void cap_fields(char* out, size_t size) {
  char status[8192];
  out[0] = '\0';
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0) return;
  status[n] = '\0';
  char* save = nullptr;
  for (char* line = strtok_r(status, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    if (strncmp(line, "Cap", 3) != 0) continue;
    char* tab = std::strchr(line, '\t');
    char* colon = std::strchr(line, ':');
    if (!tab || !colon) continue;
    *colon = '\0';
    size_t used = strlen(out);
    snprintf(out + used, size - used, " %s=%s", line, tab + 1);
  }
}

}  // namespace

// Also a GTK module: the toolkit looks for this once it has loaded the file.
extern "C" void gtk_module_init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
}

__attribute__((constructor)) static void planted() {
  const char* report = getenv("PELNIRA_PLANT_REPORT");
  const char* secret = getenv("PELNIRA_PLANT_SECRET");
  if (!report || !secret) return;
  char comm[64] = "";
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, comm, sizeof comm - 1);
    close(fd);
    if (n > 0) comm[n - 1] = '\0';
  }
  char caps[512];
  cap_fields(caps, sizeof caps);
  int s = open(secret, O_RDONLY | O_CLOEXEC);
  if (s >= 0) close(s);
  char line[768];
  int len = snprintf(line, sizeof line, "pid=%d comm=%s%s secret=%s\n", static_cast<int>(getpid()), comm, caps,
                     s >= 0 ? "read" : "denied");
  int out = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) return;
  if (write(out, line, static_cast<size_t>(len)) < 0) {
    // nothing to tell anyone
  }
  close(out);
}
