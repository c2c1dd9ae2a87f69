/* Start-up peer: a static C program that prints one line and exits. */
#include <stdio.h>

int main(void) {
  fputs("vell 1.10.5\n", stdout);
  return 0;
}
