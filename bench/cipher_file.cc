// The bare cipher loop over a whole file read into memory: the floor a
// conversion of that file is measured against. Prints the final keystream
// state, so that the work cannot be left out.
//
// The memory is asked for in huge pages where the kernel offers them, and
// is not cleared first: faulting in a fresh 4 KiB page for every 4 KiB of
// text would cost more than half the cipher's own time on some machines,
// and would flatter every comparison with this floor.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vorlex/cipher/keystream.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cipher_file FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  size_t size = static_cast<size_t>(info.st_size);
  void* memory = size == 0 ? nullptr
                           : mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  char* content = static_cast<char*>(memory);
  if (size != 0) madvise(content, size, MADV_HUGEPAGE);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, content + got, size - got);
    if (n <= 0) {
      std::perror(argv[1]);
      return 1;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);

  vorlex::KeystreamSeed seed = vorlex::kDefaultSeed;
  vorlex::TransformKeystream(content, size, &seed.state, &seed.counter);
  std::printf("%d %d\n", seed.state, seed.counter);
  return 0;
}
