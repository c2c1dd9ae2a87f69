/* Wake-up floor: a static C program that reads a message body from standard
 * input, connects to a listener's "127.0.0.1:port" and writes one frame
 * (4-byte big-endian length, then "__REPLY_TO__:{sender}\n{body}\n"), the
 * least any sender can do to hand a message to a running poll.
 *
 *   bench_frame 127.0.0.1:43121 sender <body
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: bench_frame HOST:PORT SENDER <BODY\n", stderr);
    return 64;
  }
  char host[64];
  const char *colon = strrchr(argv[1], ':');
  if (colon == NULL || (size_t)(colon - argv[1]) >= sizeof host) return 64;
  memcpy(host, argv[1], (size_t)(colon - argv[1]));
  host[colon - argv[1]] = '\0';

  static char body[1 << 16];
  size_t len = fread(body, 1, sizeof body, stdin);
  if (len > 0 && body[len - 1] == '\n') --len;

  static char frame[4 + (1 << 16) + 256];
  int head = snprintf(frame + 4, 256, "__REPLY_TO__:%s\n", argv[2]);
  if (head < 0 || head >= 256) return 64;
  size_t payload = (size_t)head + len + 1;
  memcpy(frame + 4 + head, body, len);
  frame[4 + head + len] = '\n';
  uint32_t be = htonl((uint32_t)payload);
  memcpy(frame, &be, 4);

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(colon + 1));
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return 64;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("connect");
    return 69;
  }
  if (write_all(fd, frame, 4 + payload) != 0) {
    perror("write");
    return 69;
  }
  close(fd);
  return 0;
}
