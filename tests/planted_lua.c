/* A library planted in the current directory under the name of Lua's. If the
   loader ever takes it, it says so and ends the process before main. */
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void planted(void) {
  fputs("the planted liblua5.1.so.0 was loaded", stdout);
  fflush(stdout);
  _exit(97);
}
