// The sockets this process holds, from its descriptor table: what a test of
// a leak on retry counts.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

inline int OpenSockets() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++count;
  }
  closedir(dir);
  return count;
}
